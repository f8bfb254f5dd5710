#ifndef AFTERNEXTPAINT_H
#define AFTERNEXTPAINT_H

#include <QEvent>
#include <QObject>
#include <QTimer>

#include <functional>
#include <utility>

// Installed as an event filter on a widget, runs a function once, in the event loop's turn right
// after the widget's next paint: what a user does the moment a window has drawn, while the
// work that paint set off is still under way.
class AfterNextPaint : public QObject
{
public:
    explicit AfterNextPaint(std::function<void()> then)
        : then(std::move(then))
    { }

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && then) {
            QTimer::singleShot(0, then);
            then = nullptr;
        }
        return false;
    }

private:
    std::function<void()> then;
};

#endif // AFTERNEXTPAINT_H
