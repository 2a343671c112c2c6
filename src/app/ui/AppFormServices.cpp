// Maker services: update check and feedback.
#include "app/ui/AppForm.h"

void TAppForm::TimerCheckerTimer() {}

void TAppForm::UpdateNotifications1Click() {}

void TAppForm::SendFeedback1Click() {}
