// The download run (Button2) and the destination folder choice (Button3).
#include "app/ui/AppForm.h"

void TAppForm::Button2Click() {}

void TAppForm::Button3Click() {}
