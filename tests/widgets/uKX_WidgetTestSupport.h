#pragma once

// What the widget tests share: reaching controls by name, the memo's lines,
// the stand-in's options, and a reporter that stands in for the message box.

#include "uKX_Msg_FormSupport.h"

#include <QList>
#include <QStringList>
#include <QWidget>

class TTestform;

inline constexpr const char *OptDelivery = "KX_MSGCLIENT_DELIVERY";
inline constexpr const char *OptDelayMs = "KX_MSGCLIENT_DELAY_MS";
inline constexpr const char *OptThrow = "KX_MSGCLIENT_THROW";
inline constexpr const char *OptReplies = "KX_MSGCLIENT_REPLIES";
inline constexpr const char *OptUpdateDir = "KX_MSGCLIENT_UPDATE_DIR";

// The control aName of aForm; a missing one ends the test program.
template <class T>
T *Child(QWidget *aForm, const char *aName)
{
    auto *w = aForm->findChild<T *>(QLatin1String(aName));
    if (!w)
        qFatal("no control %s", aName);
    return w;
}

void Click(QWidget *aForm, const char *aButton);
QStringList MemoLines(QWidget *aForm);
QList<TTestform *> Testforms(QWidget *aMain);

// What keeps the memo from being one burst: ten lines of distinct sender ids,
// each with aValue. Empty when it is one.
QString BurstProblem(QWidget *aForm, const QString &aValue);

// Sets a stand-in option once nothing is on its way: options take effect for
// requests made after the change.
bool SetOption(const char *aName, const char *aValue, int aIdleTimeoutMs = 60000);

// Collects what the default exception handler reports instead of showing it.
struct TReports
{
    TReports();
    ~TReports();
    QStringList Messages;

private:
    TKX_ExceptionReporter FPrevious;
};
