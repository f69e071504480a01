#include "uKX_Msg_Memo.h"

#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

TMemo::TMemo(QWidget *aParent)
    : QPlainTextEdit(aParent)
{
    // One document for the memo's life: the layout never gives it another.
    connect(document(), &QTextDocument::contentsChange, this, &TMemo::DocumentContentsChange);
}

QString TMemo::WithPlainBreaks(QString aText)
{
    aText.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    for (const QChar c : {QChar(u'\r'), QChar(QChar::LineSeparator), QChar(QChar::ParagraphSeparator)})
        aText.replace(c, u'\n');
    return aText;
}

void TMemo::insertFromMimeData(const QMimeData *aSource)
{
    // CR LF is one break: the document would make two of it.
    if (aSource && aSource->hasText()) {
        insertPlainText(WithPlainBreaks(aSource->text()));
        ensureCursorVisible();
        return;
    }
    QPlainTextEdit::insertFromMimeData(aSource);
}

void TMemo::DocumentContentsChange(int aFrom, int, int aAdded)
{
    if (FSplitting)
        return;
    QTextDocument *doc = document();
    const int end = std::min(aFrom + aAdded, doc->characterCount());
    QTextCursor cursor(doc);
    for (int pos = std::max(aFrom, 0); pos < end; ++pos) {
        if (doc->characterAt(pos) != QChar::LineSeparator)
            continue;
        if (!FSplitting) {
            // Undone and redone with the edit that brought the break.
            FSplitting = true;
            cursor.joinPreviousEditBlock();
        }
        // One character for one block break: later positions stay.
        cursor.setPosition(pos);
        cursor.setPosition(pos + 1, QTextCursor::KeepAnchor);
        cursor.insertBlock();
    }
    if (FSplitting) {
        cursor.endEditBlock();
        FSplitting = false;
    }
    // The splitting stays within the change: one signal tells both.
    const int first = doc->findBlock(std::max(aFrom, 0)).blockNumber();
    const QTextBlock last = doc->findBlock(aFrom + aAdded);
    Q_EMIT LinesChanged(first, (last.isValid() ? last.blockNumber() : doc->blockCount() - 1) + 1);
}
