#pragma once
// The application object: the general error report for anything a handler lets escape.

#include <QApplication>

class QuarvelApplication : public QApplication {
    Q_OBJECT
public:
    QuarvelApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    // Message box with the text (a "." added when needed), the application title as
    // caption, an error icon and one OK button, owned by `owner` (else the report owner).
    // The program keeps running.
    static void showGeneralError(const QString& message, QWidget* owner = nullptr);
    static void setReportTitle(const QString& title);
    static void setReportOwner(QWidget* owner);   // the main window
};
