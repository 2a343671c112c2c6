#include "app/ui/Application.h"

#include "platform/Error.h"

#include <QMessageBox>

namespace {
QString g_reportTitle = QStringLiteral("Quarvel");
}

QuarvelApplication::QuarvelApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool QuarvelApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const platform::Error& e) {
        showGeneralError(e.userText);
    } catch (const std::exception& e) {
        showGeneralError(QString::fromLocal8Bit(e.what()));
    }
    return false;
}

void QuarvelApplication::showGeneralError(const QString& message) {
    QMessageBox box(QMessageBox::Critical, g_reportTitle, platform::generalReportText(message), QMessageBox::Ok);
    box.setObjectName(QStringLiteral("GeneralErrorReport"));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void QuarvelApplication::setReportTitle(const QString& title) {
    g_reportTitle = title;
}
