#pragma once

#include "uKX_Msg_TestformLogic.h"
#include "uKX_Msg_TestformView.h"

#include <QWidget>

#include <memory>

class QLabel;

namespace Ui {
class Testform;
}

// The test window: built from its stored layout, it maps its controls onto the
// view of TTestformLogic and forwards its events to it.
class TTestform : public QWidget, private ITestformView
{
    Q_OBJECT

public:
    // A top-level window of its own, owned (and destroyed) by aOwner.
    explicit TTestform(QWidget *aOwner = nullptr, TTestformLogic::TOptions aOptions = {});
    ~TTestform() override;

    TTestformLogic &Logic() { return *FLogic; }

protected:
    void closeEvent(QCloseEvent *aEvent) override;
    void resizeEvent(QResizeEvent *aEvent) override;

private slots:
    void btnLoginClick();
    void btnMultiLoginClick();
    void btnUpdateClick();
    void Memo1Change(int aFirst, int aEnd);

private:
    // ITestformView
    QString Caption() const override;
    void SetCaption(const QString &aCaption) override;
    void SetLoginLabel(const QString &aText) override;
    void SetUpdateLabel(const QString &aText) override;
    qsizetype MemoLineCount() const override;
    QString MemoLine(qsizetype aIndex) const override;
    void MemoClear() override;
    void MemoReplaceLine(qsizetype aIndex, const QString &aLine) override;
    void MemoAppendLine(const QString &aLine) override;
    template <class F> void DoWriteMemo(F &&aWrite);
    void DoSetLabel(QLabel *aLabel, const QString &aText);

    std::unique_ptr<Ui::Testform> ui;
    std::unique_ptr<TTestformLogic> FLogic;
};
