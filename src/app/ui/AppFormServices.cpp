// Maker services: update check, feedback and About.
#include "app/ui/AppForm.h"

void TAppForm::TimerCheckerTimer() {}

void TAppForm::UpdateNotifications1Click() {}

void TAppForm::SendFeedback1Click() {}

void TAppForm::About1Click() {}
