// Maker services: update check and feedback.
#include <QAction>
#include <QTimer>
#include <exception>

#include "app/ui/AppForm.h"
#include "platform/MakerSite.h"
#include "app/ui/Images.h"
#include "platform/KnownFolders.h"
#include "platform/UpdateState.h"
#include "services/UpdateCheck.h"
#include "services/ui/FeedbackForm.h"
#include "services/ui/NewVer.h"

void TAppForm::TimerCheckerTimer() {
    if (!updateCheck) {
        // First tick: start the one worker of this run and nothing else.
        updateCheck = std::make_shared<services::UpdateCheckResult>();
        services::UpdateCheckContext context;
        context.identity = m_identity;
        context.makerHost = m_setup.makerHost;
        context.makerCaFile = m_setup.makerCaFile;
        context.stateFolder = platform::userConfigFolder();
        services::TChecker::Start(std::move(context), updateCheck);
        return;
    }
    if (!updateCheck->Finished.load(std::memory_order_acquire))
        return;   // still asking; the next tick looks again
    TimerChecker->stop();
    UpdateNotifications1->setEnabled(true);
    if (updateCheck->ShowUpdate == 0)
        UpdateNotifications1->setChecked(false);
    if (updateCheck->UpdateAvailable && !NewVer) {
        NewVer = new TNewVer(m_identity.ProductName, updateCheck->ReplyVersion, updateCheck->ReplyURL,
                             m_setup.makerHost, images::icon(images::Application), m_desktop, this);
    }
}

void TAppForm::UpdateNotifications1Click() {
    // From the menu, Qt has already flipped the tick of the checkable item; called
    // directly, the handler flips it itself.
    if (sender() != UpdateNotifications1)
        UpdateNotifications1->setChecked(!UpdateNotifications1->isChecked());
    const QString value = UpdateNotifications1->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
    try {
        // The store the worker opened; takes effect at the next start.
        const platform::UpdateState state =
            updateCheck && updateCheck->State
                ? *updateCheck->State
                : platform::UpdateState::open(platform::userConfigFolder(), m_identity.AppTitle);
        (void)state.writeString(QStringLiteral("ShowUpdate"), value);
    } catch (const std::exception&) {
        // a failed write is ignored, as every write of the update state
    }
}

void TAppForm::SendFeedback1Click() {
    // Modal; the form frees itself when it closes, so every opening starts empty.
    FeedbackFormSetup feedback;
    feedback.makerCaFile = m_setup.makerCaFile;
    auto* form = new TFeedbackForm(m_identity, m_setup.makerHost, images::icon(images::Feedback), feedback, this);
    form->exec();
}
