#pragma once

#include <QPlainTextEdit>
#include <QString>

// The test window's memo. The window reads and writes it as a list of lines,
// one per text block; a plain editor also breaks lines inside a block (Shift+Enter
// inserts U+2028) and turns a pasted CR LF into two breaks. Here every line the
// user sees is one block, whatever is typed, pasted or dropped.
class TMemo : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit TMemo(QWidget *aParent = nullptr);

    // aText with every line break (CR LF, CR, LF, U+2028, U+2029) as one LF.
    static QString WithPlainBreaks(QString aText);

protected:
    void keyPressEvent(QKeyEvent *aEvent) override;
    void insertFromMimeData(const QMimeData *aSource) override;
};
