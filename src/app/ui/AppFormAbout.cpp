// The About box.
#include "app/ui/AppForm.h"
#include "services/ui/AboutBox.h"

void TAppForm::About1Click() {
    auto* box = new TAboutBox(m_identity, m_desktop, this);   // frees itself when it closes
    box->exec();
}
