#include "uKX_Msg_Mainform.h"
#include "ui_uKX_Msg_Mainform.h"

#include "uKX_Msg_FormSupport.h"
#include "uKX_Msg_Placement.h"
#include "uKX_Msg_Testform.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QScreen>
#include <QShowEvent>

#include <algorithm>

TMainform *Mainform = nullptr;

TMainform::TMainform(QWidget *aParent)
    : QWidget(aParent)
    , ui(std::make_unique<Ui::Mainform>())
{
    ui->setupUi(this);
    KX_ApplyFormFont(this);
    FButton1Right = width() - ui->Button1->geometry().right() - 1;
}

// The test windows are children: QWidget destroys them, and each leaves the
// library as it goes.
TMainform::~TMainform() = default;

void TMainform::showEvent(QShowEvent *aEvent)
{
    QWidget::showEvent(aEvent);
    // Restoring a minimised window is no new showing.
    if (!aEvent->spontaneous())
        KX_RunHandler(this, [this] { FormShow(this); });
}

void TMainform::closeEvent(QCloseEvent *aEvent)
{
    aEvent->accept();
    // The program ends with its main window, whatever test windows are open.
    // exit() rather than quit(): quit() would first close every window, and a
    // test window that refuses its close would keep the program running. The
    // test windows are destroyed with this one instead, leaving the library as
    // they go.
    QCoreApplication::exit(0);
}

void TMainform::resizeEvent(QResizeEvent *aEvent)
{
    QWidget::resizeEvent(aEvent);
    ui->Button1->move(width() - FButton1Right - ui->Button1->width(), ui->Button1->y());
}

void TMainform::Button1Click()
{
    KX_RunHandler(this, [this] { DoShowTestform(); });
}

void TMainform::FormShow(QObject *)
{
    DoShowTestform();
}

void TMainform::DoShowTestform()
{
    auto *form = new TTestform(this);
    // Placed before it is shown: a window manager takes the place as asked,
    // and without one the window would cover this one's button.
    const QRect frame = frameGeometry();
    const QMargins decoration(geometry().left() - frame.left(), geometry().top() - frame.top(),
                              frame.right() - geometry().right(), frame.bottom() - geometry().bottom());
    const QRect available = screen()->availableGeometry();
    const QRect button(ui->Button1->mapToGlobal(QPoint(0, 0)), ui->Button1->size());
    const int step = std::max(decoration.top(), form->fontMetrics().height() + 10);
    const QRect place =
        KX_TestformPlace(available, frame, button, form->size().grownBy(decoration),
                         form->minimumHeight() + decoration.top() + decoration.bottom(), FOpened++, step);
    form->move(place.topLeft());
    form->resize(place.size().shrunkBy(decoration));
    form->show(); // not modal: the main window goes on
}
