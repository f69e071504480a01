#include "uKX_Msg_Memo.h"

#include <QKeyEvent>
#include <QMimeData>

TMemo::TMemo(QWidget *aParent)
    : QPlainTextEdit(aParent)
{ }

QString TMemo::WithPlainBreaks(QString aText)
{
    aText.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    for (const QChar c : {QChar(u'\r'), QChar(QChar::LineSeparator), QChar(QChar::ParagraphSeparator)})
        aText.replace(c, u'\n');
    return aText;
}

void TMemo::keyPressEvent(QKeyEvent *aEvent)
{
    const bool enter = aEvent->key() == Qt::Key_Return || aEvent->key() == Qt::Key_Enter;
    if (enter && aEvent->modifiers().testFlag(Qt::ShiftModifier)) {
        // A line break inside the block would be a line the list does not have.
        QKeyEvent plain(aEvent->type(), aEvent->key(), aEvent->modifiers() & ~Qt::ShiftModifier, aEvent->text(),
                        aEvent->isAutoRepeat(), ushort(aEvent->count()));
        QPlainTextEdit::keyPressEvent(&plain);
        aEvent->setAccepted(plain.isAccepted());
        return;
    }
    QPlainTextEdit::keyPressEvent(aEvent);
}

void TMemo::insertFromMimeData(const QMimeData *aSource)
{
    if (aSource && aSource->hasText()) {
        insertPlainText(WithPlainBreaks(aSource->text()));
        ensureCursorVisible();
        return;
    }
    QPlainTextEdit::insertFromMimeData(aSource);
}
