#pragma once
// Moving a window by dragging it with any mouse button but the right, for the windows
// that have no title bar to drag (the update popup, the About box).

#include <QWidget>

class QMouseEvent;

class FormDragging {
public:
    explicit FormDragging(QWidget& window) : m_window(window) {}

    void FormMouseDown(QMouseEvent* event);
    void FormMouseMove(QMouseEvent* event);
    void FormMouseUp(QMouseEvent* event);

    bool dragging = false;   // a drag of the window is in progress
    int dx = 0;              // the pointer's last screen position during a drag
    int dy = 0;

private:
    QWidget& m_window;
};
