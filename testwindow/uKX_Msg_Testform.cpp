#include "uKX_Msg_Testform.h"
#include "ui_uKX_Msg_Testform.h"

#include "uKX_Msg_FormSupport.h"

#include <QCloseEvent>
#include <QLabel>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace {

// Below the lowest control when the window is at its least height.
constexpr int MinBottomMargin = 8;

} // namespace

TTestform::TTestform(QWidget *aOwner, TTestformLogic::TOptions aOptions)
    : QWidget(aOwner, Qt::Window)
    , ui(std::make_unique<Ui::Testform>())
{
    ui->setupUi(this);
    KX_ApplyFormFont(this);
    ui->lblCallbackLogin->adjustSize();
    ui->lblCallbackUpdate->adjustSize();
    // On a small screen the window may be lower than stored, never so low that
    // a control is cut off.
    setMinimumHeight(childrenRect().bottom() + 1 + MinBottomMargin);
    FLogic = std::make_unique<TTestformLogic>(static_cast<ITestformView &>(*this), this, std::move(aOptions));
    // A failure here is reported and the window still opens, unregistered.
    KX_RunHandler(this, [this] { FLogic->FormCreate(this); });
}

TTestform::~TTestform()
{
    // The logic leaves the library while the controls it writes to still exist.
    FLogic.reset();
}

void TTestform::closeEvent(QCloseEvent *aEvent)
{
    TCloseAction action = TCloseAction::caHide;
    if (!KX_RunHandler(this, [&] { FLogic->FormClose(this, action); }))
        action = TCloseAction::caNone;
    switch (action) {
    case TCloseAction::caNone:
        aEvent->ignore();
        return;
    case TCloseAction::caMinimize:
        aEvent->ignore();
        showMinimized();
        return;
    case TCloseAction::caFree:
        // Destroyed once this event has been handled, not inside the handler.
        setAttribute(Qt::WA_DeleteOnClose);
        break;
    case TCloseAction::caHide:
        break;
    }
    aEvent->accept();
}

void TTestform::btnLoginClick()
{
    KX_RunHandler(this, [this] { FLogic->btnLoginClick(ui->btnLogin); });
}

void TTestform::btnMultiLoginClick()
{
    KX_RunHandler(this, [this] { FLogic->btnMultiLoginClick(ui->btnMultiLogin); });
}

void TTestform::btnUpdateClick()
{
    KX_RunHandler(this, [this] { FLogic->btnUpdateClick(ui->btnUpdate); });
}

void TTestform::Memo1Change(int aFirst, int aEnd)
{
    // The memo's lines are its blocks but a final empty one: the logic reads
    // a range past its end as ending there.
    if (FLogic) // the stored text arrives while the layout is still being built
        KX_RunHandler(this, [&] { FLogic->Memo1Change(ui->Memo1, aFirst, aEnd); });
}

// ---------------------------------------------------------------------------
// The view. The memo's lines are its text blocks, except that a final empty
// block after a line break is no line of its own.

QString TTestform::Caption() const
{
    return windowTitle();
}

void TTestform::SetCaption(const QString &aCaption)
{
    setWindowTitle(aCaption);
}

void TTestform::SetLoginLabel(const QString &aText)
{
    DoSetLabel(ui->lblCallbackLogin, aText);
}

void TTestform::SetUpdateLabel(const QString &aText)
{
    DoSetLabel(ui->lblCallbackUpdate, aText);
}

// A label sizes itself to its caption, up to the memo's right edge or the
// window's margin, whichever is further; a longer caption loses its middle
// and the label's tooltip gives it whole.
void TTestform::DoSetLabel(QLabel *aLabel, const QString &aText)
{
    const int right = std::max(ui->Memo1->geometry().right() + 1, width() - ui->btnLogin->x());
    KX_SetElidedText(aLabel, aText, right - aLabel->x());
    aLabel->adjustSize();
}

void TTestform::resizeEvent(QResizeEvent *aEvent)
{
    QWidget::resizeEvent(aEvent);
    for (QLabel *label : {ui->lblCallbackLogin, ui->lblCallbackUpdate})
        DoSetLabel(label, KX_FullText(label));
}

qsizetype TTestform::MemoLineCount() const
{
    const QTextDocument *doc = ui->Memo1->document();
    const int blocks = doc->blockCount();
    return doc->lastBlock().length() <= 1 ? blocks - 1 : blocks;
}

QString TTestform::MemoLine(qsizetype aIndex) const
{
    return ui->Memo1->document()->findBlockByNumber(int(aIndex)).text();
}

// The window's own writes are no edits of the user's: Ctrl+Z must not take
// back a reply. The undo history holds positions, which a write outside it
// would shift under it, so a write ends the history instead: Ctrl+Z then
// undoes only what the user did after it.
template <class F> void TTestform::DoWriteMemo(F &&aWrite)
{
    QTextDocument *doc = ui->Memo1->document();
    doc->setUndoRedoEnabled(false); // clears the history
    aWrite(doc);
    doc->setUndoRedoEnabled(true);
}

void TTestform::MemoClear()
{
    DoWriteMemo([this](QTextDocument *) { ui->Memo1->clear(); });
}

void TTestform::MemoReplaceLine(qsizetype aIndex, const QString &aLine)
{
    DoWriteMemo([&](QTextDocument *aDoc) {
        QTextCursor cursor(aDoc->findBlockByNumber(int(aIndex)));
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        cursor.insertText(aLine);
    });
}

void TTestform::MemoAppendLine(const QString &aLine)
{
    DoWriteMemo([&](QTextDocument *aDoc) {
        QTextCursor cursor(aDoc);
        cursor.movePosition(QTextCursor::End);
        if (aDoc->lastBlock().length() > 1)
            cursor.insertBlock();
        cursor.insertText(aLine);
    });
}
