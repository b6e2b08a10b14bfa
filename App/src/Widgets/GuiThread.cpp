#include "TervanquilApp/Widgets/GuiThread.hpp"

#include <QCoreApplication>
#include <QMetaObject>

namespace tervanquil::GuiThread {

void post(QPointer<QObject> receiver, std::function<void()> work) {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    // Queued even from the GUI thread itself: a caller inside a slot is never
    // re-entered, and outcomes keep the order they were posted in.
    QMetaObject::invokeMethod(
        application,
        [receiver = std::move(receiver), work = std::move(work)]() mutable {
            if (receiver) work();
        },
        Qt::QueuedConnection);
}

} // namespace tervanquil::GuiThread
