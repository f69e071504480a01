/*
 * Lets tests press a form's buttons and judge its memo as plain lines, while a TReports object
 * gathers reported exceptions for as long as it lives.
 */
#include "uKX_WidgetTestSupport.h"

#include "uKX_Msg_Testform.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

void Click(QWidget *aForm, const char *aButton)
{
    QTest::mouseClick(Child<QPushButton>(aForm, aButton), Qt::LeftButton);
}

QStringList MemoLines(QWidget *aForm)
{
    // Blank lines are dropped, so an index here can differ from the memo's block number.
    return Child<QPlainTextEdit>(aForm, "Memo1")->toPlainText().split(u'\n', Qt::SkipEmptyParts);
}

QList<TTestform *> Testforms(QWidget *aMain)
{
    return aMain->findChildren<TTestform *>(Qt::FindDirectChildrenOnly);
}

QString BurstProblem(QWidget *aForm, const QString &aValue)
{
    static const QString guid = QStringLiteral(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})");
    // Escaped, so that a "." in aValue matches only a dot.
    const QRegularExpression line(u'^' + guid + u'=' + QRegularExpression::escape(aValue) + u'$');
    const QStringList lines = MemoLines(aForm);
    QSet<QString> ids;
    for (const QString &l : lines) {
        if (!line.match(l).hasMatch())
            return QStringLiteral("%1: line \"%2\" is not <id>=%3").arg(aForm->windowTitle(), l, aValue);
        ids.insert(l.section(u'=', 0, 0));
    }
    // Both counts matter: ten lines where one id repeats give 10 and 9.
    if (lines.size() != 10 || ids.size() != 10)
        return QStringLiteral("%1: %2 lines with %3 ids").arg(aForm->windowTitle()).arg(lines.size()).arg(ids.size());
    return QString();
}

TReports::TReports()
{
    FPrevious = KX_SetExceptionReporter([this](QObject *, const QString &aMessage) { Messages << aMessage; });
}

TReports::~TReports()
{
    // Nested instances must go in reverse order, or this puts back a reporter whose object is
    // already gone.
    KX_SetExceptionReporter(FPrevious);
}
