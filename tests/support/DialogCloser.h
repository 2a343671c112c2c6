#pragma once
// Closes each modal dialog of the application as it is shown, after a look at it: the
// dialog reports its own Show event, so no timer races the window. The answer is posted, so
// the dialog's own loop (entered right after the show) runs it and exec() returns as for a
// click on OK (or on Cancel).

#include <QApplication>
#include <QDialog>
#include <QEvent>

#include <functional>

namespace testsupport {

class DialogCloser : public QObject {
public:
    enum class Answer { Accept, Reject };
    explicit DialogCloser(std::function<void(QDialog&)> look = {}, Answer answer = Answer::Accept)
        : m_look(std::move(look)), m_answer(answer) {
        qApp->installEventFilter(this);
    }
    ~DialogCloser() override { qApp->removeEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (!dialog || event->type() != QEvent::Show || event->spontaneous() || !dialog->isModal())
            return false;
        if (m_look)
            m_look(*dialog);
        QMetaObject::invokeMethod(dialog, m_answer == Answer::Accept ? &QDialog::accept : &QDialog::reject,
                                  Qt::QueuedConnection);
        return false;
    }

private:
    std::function<void(QDialog&)> m_look;
    Answer m_answer;
};

}   // namespace testsupport
