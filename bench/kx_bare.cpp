// The baseline for start-up time and memory: a bare Qt program that shows the
// same two windows from the same stored layouts, with nothing behind them.

#include "ui_uKX_Msg_Mainform.h"
#include "ui_uKX_Msg_Testform.h"

#include <QApplication>

class TBareTestform : public QWidget
{
    Q_OBJECT

public:
    explicit TBareTestform(QWidget *aOwner)
        : QWidget(aOwner, Qt::Window)
    {
        FUi.setupUi(this);
    }

private slots:
    void btnLoginClick() { }
    void btnMultiLoginClick() { }
    void btnUpdateClick() { }
    void Memo1Change(int, int) { }

private:
    Ui::Testform FUi;
};

class TBareMainform : public QWidget
{
    Q_OBJECT

public:
    TBareMainform() { FUi.setupUi(this); }

private slots:
    void Button1Click() { }

private:
    Ui::Mainform FUi;
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TBareMainform main;
    main.show();
    auto *test = new TBareTestform(&main);
    test->show();
    return app.exec();
}

#include "kx_bare.moc"
