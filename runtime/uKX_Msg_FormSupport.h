#pragma once

#include <QString>

#include <functional>

class QLabel;
class QObject;
class QWidget;

// The application's default exception handler: an exception that leaves an
// event handler is reported with its message, and the program goes on.

// Shows one report. The default shows a message box; tests put their own in
// its place so that nothing waits for a click.
using TKX_ExceptionReporter = std::function<void(QObject *aSender, const QString &aMessage)>;

// Installs aReporter (an empty one restores the message box) and returns the
// one it replaces.
TKX_ExceptionReporter KX_SetExceptionReporter(TKX_ExceptionReporter aReporter);

// The window a report about aSender opens over: aSender's window, or where
// that is not shown yet (still being built), the nearest owner that is.
QWidget *KX_ReportWindow(QObject *aSender);

// Reports the exception being handled. Call it only from inside a catch block.
void KX_HandleException(QObject *aSender) noexcept;

// Runs an event handler; an exception that leaves it is reported. Returns
// whether the handler finished.
template <class F> bool KX_RunHandler(QObject *aSender, F &&aHandler) noexcept
{
    try {
        aHandler();
        return true;
    } catch (...) {
        KX_HandleException(aSender);
        return false;
    }
}

// The windows ask for "Segoe UI" at 9 points; where that family is missing they
// take the system's UI font at the same size.
void KX_ApplyFormFont(QWidget *aForm);

// Shows aText in aLabel in at most aWidth pixels: a longer text loses its
// middle, where a cut hides the least (the start names the kind, the end
// the reason), and the whole text is the label's tooltip. The label keeps
// the whole text: KX_FullText gives it back, KX_SetElidedText(aLabel,
// KX_FullText(aLabel), aNewWidth) fits it to a new width.
void KX_SetElidedText(QLabel *aLabel, const QString &aText, int aWidth);
QString KX_FullText(const QLabel *aLabel);
