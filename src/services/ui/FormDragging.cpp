/*
 * Turns press, move and release into window moves. It works in screen coordinates, since
 * widget-relative ones would shift along with the moving window.
 */
#include "services/ui/FormDragging.h"

#include <QMouseEvent>

void FormDragging::FormMouseDown(QMouseEvent* event) {
    if (event->button() == Qt::RightButton)
        return;
    dragging = true;
    const QPoint at = event->globalPosition().toPoint();
    dx = at.x();
    dy = at.y();
}

void FormDragging::FormMouseMove(QMouseEvent* event) {
    if (!dragging)
        return;
    const QPoint at = event->globalPosition().toPoint();
    // Pointer from 100 to 104: the window moves by 4.
    m_window.move(m_window.x() + at.x() - dx, m_window.y() + at.y() - dy);
    dx = at.x();
    dy = at.y();
}

void FormDragging::FormMouseUp(QMouseEvent*) {
    dragging = false;
}
