#include "uKX_Msg_FormSupport.h"

#include "uKX_Msg_Runtime.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFontDatabase>
#include <QLabel>
#include <QMessageBox>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <exception>

namespace {

const char FullTextProperty[] = "kxFullText";

QMutex ReporterLock;
TKX_ExceptionReporter Reporter;

// How long a box waits for its window to reach the screen at most.
constexpr int ExposeWaitMs = 2000;

// Ends a local event loop once a window is exposed.
class TExposeWatch : public QObject
{
public:
    TExposeWatch(QWindow *aWindow, QEventLoop *aLoop)
        : FWindow(aWindow)
        , FLoop(aLoop)
    {
        aWindow->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *aWatched, QEvent *aEvent) override
    {
        if (aWatched == FWindow && aEvent->type() == QEvent::Expose && FWindow->isExposed())
            FLoop->quit();
        return false;
    }

private:
    QWindow *FWindow;
    QEventLoop *FLoop;
};

// A window shown but not yet on the screen has no place yet: a box centred
// over it would open where the window manager has still to move it. Only the
// error path waits here, and not for long.
void DoWaitUntilOnScreen(QWidget *aWindow)
{
    QWindow *handle = aWindow ? aWindow->windowHandle() : nullptr;
    if (!handle || !aWindow->isVisible() || handle->isExposed())
        return;
    QEventLoop loop;
    TExposeWatch watch(handle, &loop);
    QTimer::singleShot(ExposeWaitMs, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

void ShowMessageBox(QObject *aSender, const QString &aMessage)
{
    QPointer<QWidget> parent = KX_ReportWindow(aSender);
    DoWaitUntilOnScreen(parent);
    QMessageBox::critical(parent, QCoreApplication::applicationName(), aMessage);
}

QString CurrentMessage()
{
    const QString text = KX_CurrentExceptionText();
    return text.isEmpty() ? QStringLiteral("An unknown exception occurred.") : text;
}

} // namespace

QWidget *KX_ReportWindow(QObject *aSender)
{
    auto *widget = qobject_cast<QWidget *>(aSender);
    QWidget *window = widget ? widget->window() : nullptr;
    // A window still being built is not on the screen; a box it owned would
    // also make its native window before its place is set.
    while (window && !window->isVisible() && window->parentWidget())
        window = window->parentWidget()->window();
    return window;
}

TKX_ExceptionReporter KX_SetExceptionReporter(TKX_ExceptionReporter aReporter)
{
    QMutexLocker lock(&ReporterLock);
    std::swap(Reporter, aReporter);
    return aReporter;
}

void KX_HandleException(QObject *aSender) noexcept
{
    try {
        const QString message = CurrentMessage();
        TKX_ExceptionReporter reporter;
        {
            QMutexLocker lock(&ReporterLock);
            reporter = Reporter;
        }
        if (reporter)
            reporter(aSender, message);
        else
            ShowMessageBox(aSender, message);
    } catch (...) {
        qCritical("The exception handler failed while reporting an exception");
    }
}

void KX_ApplyFormFont(QWidget *aForm)
{
    static const bool hasSegoe = QFontDatabase::hasFamily(QStringLiteral("Segoe UI"));
    if (hasSegoe)
        return;
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(aForm->font().pointSizeF());
    aForm->setFont(font);
}

void KX_SetElidedText(QLabel *aLabel, const QString &aText, int aWidth)
{
    aLabel->setProperty(FullTextProperty, aText);
    const QString shown = aLabel->fontMetrics().elidedText(aText, Qt::ElideMiddle, std::max(aWidth, 1));
    aLabel->setText(shown);
    aLabel->setToolTip(shown == aText ? QString() : aText);
    aLabel->setAccessibleDescription(shown == aText ? QString() : aText);
}

QString KX_FullText(const QLabel *aLabel)
{
    const QVariant full = aLabel->property(FullTextProperty);
    return full.isValid() ? full.toString() : aLabel->text();
}
