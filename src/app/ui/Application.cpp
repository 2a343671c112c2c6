/*
 * Turns exceptions that escape an event handler into a modal error box, so the event loop carries
 * on. The box takes its title and fallback owner from two file-wide values, set through the
 * static-style setters.
 */
#include "app/ui/Application.h"

#include "platform/Error.h"

#include <QMessageBox>
#include <QPointer>

namespace {
QString g_reportTitle = QStringLiteral("Quarvel");
// Becomes null when the window is destroyed; the box then simply has no parent.
QPointer<QWidget> g_reportOwner;
}   // namespace

QuarvelApplication::QuarvelApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool QuarvelApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const platform::Error& e) {
        showGeneralError(e.userText);
    } catch (const std::exception& e) {
        showGeneralError(QString::fromLocal8Bit(e.what()));
    }
    // Reached only after a caught exception: the event counts as not handled.
    return false;
}

void QuarvelApplication::showGeneralError(const QString& message, QWidget* owner) {
    // Owned by the main window, so it stays in front of it and goes with it.
    QMessageBox box(QMessageBox::Critical, g_reportTitle, platform::generalReportText(message), QMessageBox::Ok,
                    owner ? owner : g_reportOwner.data());
    box.setObjectName(QStringLiteral("GeneralErrorReport"));
    // Markup in a message, such as <b>, shows literally.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void QuarvelApplication::setReportTitle(const QString& title) {
    g_reportTitle = title;
}

void QuarvelApplication::setReportOwner(QWidget* owner) {
    g_reportOwner = owner;
}
