#pragma once

// What the widget tests share: reaching controls by name, the memo's lines,
// and a reporter that stands in for the message box. The stand-in's options
// come from tests/support.

#include "uKX_Msg_FormSupport.h"
#include "uKX_StandInReset.h"

#include <QList>
#include <QStringList>
#include <QWidget>

class TTestform;

// The control aName of aForm; a missing one ends the test program.
template <class T> T *Child(QWidget *aForm, const char *aName)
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

// Collects what the default exception handler reports instead of showing it.
struct TReports
{
    TReports();
    ~TReports();
    QStringList Messages;

private:
    TKX_ExceptionReporter FPrevious;
};
