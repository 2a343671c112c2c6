// The About box.
#include "app/ui/AppForm.h"

void TAppForm::About1Click() {}
