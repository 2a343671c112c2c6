// The settings file: locating, loading, writing at every change; presets and Manual Setup.
#include "app/ui/AppForm.h"

void TAppForm::setUpSettings() {}

void TAppForm::ResettoDefaults1Click() {}

void TAppForm::CheckBox2Click() {}

void TAppForm::EditEmailChange() {}
