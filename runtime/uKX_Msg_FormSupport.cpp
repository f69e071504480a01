#include "uKX_Msg_FormSupport.h"

#include "uKX_Msg_Runtime.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QMessageBox>
#include <QMutex>
#include <QMutexLocker>
#include <QWidget>

#include <exception>

namespace {

QMutex ReporterLock;
TKX_ExceptionReporter Reporter;

void ShowMessageBox(QObject *aSender, const QString &aMessage)
{
    QWidget *parent = nullptr;
    if (auto *w = qobject_cast<QWidget *>(aSender))
        parent = w->window();
    QMessageBox::critical(parent, QCoreApplication::applicationName(), aMessage);
}

QString CurrentMessage()
{
    const QString text = KX_CurrentExceptionText();
    return text.isEmpty() ? QStringLiteral("An unknown exception occurred.") : text;
}

} // namespace

TKX_ExceptionReporter KX_SetExceptionReporter(TKX_ExceptionReporter aReporter)
{
    QMutexLocker lock(&ReporterLock);
    std::swap(Reporter, aReporter);
    return aReporter;
}

void KX_HandleException(QObject *aSender) noexcept
{
    try {
        const QString message = CurrentMessage();
        TKX_ExceptionReporter reporter;
        {
            QMutexLocker lock(&ReporterLock);
            reporter = Reporter;
        }
        if (reporter)
            reporter(aSender, message);
        else
            ShowMessageBox(aSender, message);
    } catch (...) {
        qCritical("The exception handler failed while reporting an exception");
    }
}

void KX_ApplyFormFont(QWidget *aForm)
{
    static const bool hasSegoe = QFontDatabase::hasFamily(QStringLiteral("Segoe UI"));
    if (hasSegoe)
        return;
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(aForm->font().pointSizeF());
    aForm->setFont(font);
}
