#pragma once

#include <QString>

// What happens to a window once its close event has been handled.
enum class TCloseAction { caNone, caHide, caFree, caMinimize };

// The controls that the test-window logic reaches. Implemented by the real
// window and by test fakes; called on the UI thread only.
class ITestformView
{
public:
    virtual QString Caption() const = 0;
    virtual void SetCaption(const QString &aCaption) = 0;
    virtual void SetLoginLabel(const QString &aText) = 0;  // lblCallbackLogin
    virtual void SetUpdateLabel(const QString &aText) = 0; // lblCallbackUpdate

    // Memo1, as a list of lines.
    virtual qsizetype MemoLineCount() const = 0;
    virtual QString MemoLine(qsizetype aIndex) const = 0;
    virtual void MemoClear() = 0;
    virtual void MemoReplaceLine(qsizetype aIndex, const QString &aLine) = 0;
    virtual void MemoAppendLine(const QString &aLine) = 0;

protected:
    ~ITestformView() = default;
};
