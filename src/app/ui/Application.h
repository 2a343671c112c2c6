#pragma once
// The application object: the general error report for anything a handler lets escape.

#include <QApplication>

class QuarvelApplication : public QApplication {
    Q_OBJECT
public:
    QuarvelApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    // Message box with the text (a "." added when needed), the application title as
    // caption, an error icon and one OK button. The program keeps running.
    static void showGeneralError(const QString& message);
    static void setReportTitle(const QString& title);
};
