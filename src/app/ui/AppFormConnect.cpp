// Connect and Disconnect (Button1), the client's disconnection handler, and the close.
#include "app/ui/AppForm.h"

#include <QPushButton>

void TAppForm::Button1Click() {}

void TAppForm::IdIMAP41Disconnected() {
    Button2->setEnabled(false);
}

void TAppForm::FormClose() {}
