#pragma once

#include <QPlainTextEdit>
#include <QString>

// The test window's memo. The window reads and writes it as a list of lines,
// one per text block; a plain editor also keeps line breaks inside a block
// (U+2028, from Shift+Enter, an input method or a key that types it) and turns
// a pasted CR LF into two breaks. Here every line the user sees is one block,
// whatever put the text there: the document itself turns a break inside a
// block into a block break, as part of the edit that brought it.
class TMemo : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit TMemo(QWidget *aParent = nullptr);

    // aText with every line break (CR LF, CR, LF, U+2028, U+2029) as one LF.
    static QString WithPlainBreaks(QString aText);

Q_SIGNALS:
    // Text blocks [aFirst, aEnd) are new or changed, whoever changed them; the
    // blocks after them are those that followed before.
    void LinesChanged(int aFirst, int aEnd);

protected:
    void insertFromMimeData(const QMimeData *aSource) override;

private:
    void DocumentContentsChange(int aFrom, int aRemoved, int aAdded);

    bool FSplitting = false;
};
