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
    aFrom = std::max(aFrom, 0);
    const int first = doc->findBlock(aFrom).blockNumber();
    // Block by block: a large paste is read as text, not character by character.
    QTextCursor cursor(doc);
    for (QTextBlock block = doc->findBlock(aFrom); block.isValid() && block.position() <= aFrom + aAdded;) {
        const qsizetype at = block.text().indexOf(QChar::LineSeparator);
        if (at < 0) {
            block = block.next();
            continue;
        }
        if (!FSplitting) {
            // Undone and redone with the edit that brought the break.
            FSplitting = true;
            cursor.joinPreviousEditBlock();
        }
        // One character for one block break: later positions stay.
        cursor.setPosition(block.position() + int(at));
        cursor.setPosition(block.position() + int(at) + 1, QTextCursor::KeepAnchor);
        cursor.insertBlock();
        block = cursor.block(); // the rest of the line, which may hold more
    }
    if (FSplitting) {
        cursor.endEditBlock();
        FSplitting = false;
    }
    // The splitting stays within the change: one signal tells both.
    const QTextBlock last = doc->findBlock(aFrom + aAdded);
    Q_EMIT LinesChanged(first, (last.isValid() ? last.blockNumber() : doc->blockCount() - 1) + 1);
}
