#include "uKX_Msg_MemoNames.h"

#include "uKX_Msg_ListenerInbox.h"
#include "uKX_Msg_NameValue.h"

#include <QScopeGuard>
#include <QStringList>

#include <algorithm>

TMemoNames::TMemoNames(ITestformView &aView, TListenerInbox &aInbox)
    : FView(aView)
    , FInbox(aInbox)
{
    Reread();
}

TMemoNames::TLine TMemoNames::DoRead(qsizetype aIndex) const
{
    TLine line;
    QStringView name;
    const QString text = FView.MemoLine(aIndex);
    if (KX_LineName(text, name)) {
        line.Key = KX_FoldKey(name);
        line.Named = true;
    }
    return line;
}

void TMemoNames::DoCount(const TLine &aLine)
{
    if (aLine.Named && ++FNamed[aLine.Key] == 1)
        FInbox.Watch(aLine.Key);
}

void TMemoNames::DoUncount(const TLine &aLine)
{
    if (!aLine.Named)
        return;
    const auto it = FNamed.find(aLine.Key);
    if (it == FNamed.end() || --*it > 0)
        return;
    FNamed.erase(it);
    FInbox.Unwatch(aLine.Key);
}

qsizetype TMemoNames::IndexOfName(QStringView aName, QString *aLine) const
{
    const QString key = KX_FoldKey(aName);
    if (!FNamed.contains(key))
        return -1; // most messages name no line: no look at the memo
    for (qsizetype i = 0; i < FLines.size(); ++i) {
        if (!FLines[i].Named || FLines[i].Key != key)
            continue;
        if (aLine)
            *aLine = FView.MemoLine(i);
        return i;
    }
    return -1;
}

void TMemoNames::SetValue(QStringView aName, const QString &aValue)
{
    QString current;
    const qsizetype index = IndexOfName(aName, &current);
    SetValueAt(index, current, aName, aValue);
}

void TMemoNames::SetValueAt(qsizetype aIndex, const QString &aCurrent, QStringView aName, const QString &aValue)
{
    // Rewriting a line with what it already says changes nothing but costs the
    // window a relayout: a flood of repeated replies would keep it busy.
    if (aIndex >= 0 && aCurrent.size() == aName.size() + 1 + aValue.size() && aCurrent.startsWith(aName)
        && aCurrent[aName.size()] == u'=' && aCurrent.endsWith(aValue))
        return;
    QString text;
    text.reserve(aName.size() + 1 + aValue.size());
    text.append(aName).append(u'=').append(aValue);
    FWriting = true;
    auto restore = qScopeGuard([this] { FWriting = false; });
    if (aIndex >= 0) {
        FView.MemoReplaceLine(aIndex, text); // the same name, in another case perhaps
        return;
    }
    // Watched before the line is there: a reply that comes while the request
    // is being sent must find both.
    TLine line{KX_FoldKey(aName), true};
    DoCount(line);
    try {
        FView.MemoAppendLine(text);
    } catch (...) {
        DoUncount(line);
        throw;
    }
    FLines.append(std::move(line));
}

void TMemoNames::Clear()
{
    FWriting = true;
    auto restore = qScopeGuard([this] { FWriting = false; });
    FInbox.ClearWatched();
    FNamed.clear();
    FLines.clear();
    FView.MemoClear();
    // A memo that keeps a line through clearing keeps its name.
    for (qsizetype i = 0, n = FView.MemoLineCount(); i < n; ++i) {
        FLines.append(DoRead(i));
        DoCount(FLines.last());
    }
}

void TMemoNames::LinesChanged(qsizetype aFirst, qsizetype aEnd)
{
    if (FWriting)
        return; // already counted
    const qsizetype count = FView.MemoLineCount();
    aFirst = std::max<qsizetype>(aFirst, 0);
    aEnd = std::min(aEnd, count);
    const qsizetype oldEnd = aEnd - (count - FLines.size());
    if (aFirst > aEnd || oldEnd < aFirst || oldEnd > FLines.size()) {
        Reread();
        return;
    }
    QList<TLine> fresh;
    fresh.reserve(aEnd - aFirst);
    for (qsizetype i = aFirst; i < aEnd; ++i)
        fresh.append(DoRead(i));
    // The new names count before the old ones go: a name on both sides stays
    // watched throughout, and a reply on a library thread meanwhile finds it.
    for (const TLine &line : std::as_const(fresh))
        DoCount(line);
    for (qsizetype i = aFirst; i < oldEnd; ++i)
        DoUncount(FLines[i]);
    const qsizetype common = std::min(aEnd, oldEnd) - aFirst;
    std::move(fresh.begin(), fresh.begin() + common, FLines.begin() + aFirst);
    if (aEnd > oldEnd)
        FLines.insert(oldEnd, aEnd - oldEnd, TLine());
    else
        FLines.remove(aEnd, oldEnd - aEnd);
    std::move(fresh.begin() + common, fresh.end(), FLines.begin() + aFirst + common);
}

void TMemoNames::Reread()
{
    QList<TLine> lines;
    QHash<QString, int> named;
    const qsizetype count = FView.MemoLineCount();
    lines.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        lines.append(DoRead(i));
        if (lines.last().Named)
            ++named[lines.last().Key];
    }
    FInbox.SetWatched(named.keys());
    FLines.swap(lines);
    FNamed.swap(named);
}
