#pragma once

#include "uKX_Msg_TestformView.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringView>

class TListenerInbox;

// The memo's name–value lines, read and written by the window's rules (a
// line's name is the text before its first "=", names compare without regard
// to case, setting a value replaces the first line of that name or appends
// one), and the one keeper of what the inbox watches: after every call the
// inbox watches exactly the names of the memo's lines. It keeps each line's
// name, so that an edit costs the lines it touched, not the whole memo.
// UI thread only.
class TMemoNames
{
public:
    // Reads the memo as it is.
    TMemoNames(ITestformView &aView, TListenerInbox &aInbox);

    // The index of the first line named aName, or -1; aLine receives that line.
    qsizetype IndexOfName(QStringView aName, QString *aLine = nullptr) const;
    // The first line of aName becomes aName "=" aValue, or, with none, such a
    // line is appended.
    void SetValue(QStringView aName, const QString &aValue);
    // The same for a line that IndexOfName found: aCurrent is its text.
    void SetValueAt(qsizetype aIndex, const QString &aCurrent, QStringView aName, const QString &aValue);
    // Removes every line.
    void Clear();

    // The user has edited the memo: lines [aFirst, aEnd) as it is now are new
    // or changed, the lines after them are those that followed before. A range
    // that does not fit what came before rereads the memo.
    void LinesChanged(qsizetype aFirst, qsizetype aEnd);
    // Anything may have changed.
    void Reread();

private:
    struct TLine
    {
        QString Key;        // the folded name
        bool Named = false; // a line without "=" has no name
    };

    TLine DoRead(qsizetype aIndex) const;
    void DoCount(const TLine &aLine);
    void DoUncount(const TLine &aLine);

    ITestformView &FView;
    TListenerInbox &FInbox;
    QList<TLine> FLines;        // one for each line of the memo
    QHash<QString, int> FNamed; // folded name -> lines of that name
    bool FWriting = false;      // the memo changes by this object's own hand
};
