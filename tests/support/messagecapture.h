// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QLoggingCategory>
#include <QStringList>
#include <QtGlobal>

// Collects every Qt message while it lives, with the library's debug
// categories switched on.
class MessageCapture
{
public:
    MessageCapture()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("chemtk.*.debug=true"));
        // Clears messages left by an earlier capture, since the list is static and outlives each
        // instance.
        messages().clear();
        m_previous = qInstallMessageHandler(&MessageCapture::handle);
    }
    ~MessageCapture()
    {
        // Puts back the handler that was active before this capture, then clears the filter rules
        // set in the constructor.
        qInstallMessageHandler(m_previous);
        QLoggingCategory::setFilterRules(QString());
    }
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    QStringList all() const { return messages(); }
    QStringList matching(const QString &text) const { return messages().filter(text); }

private:
    // Static because the installed handler is a plain function pointer and cannot reach an
    // instance.
    static QStringList &messages()
    {
        static QStringList list;
        return list;
    }
    // Keeps only the text, dropping the message type and context.
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        messages().append(message);
    }

    QtMessageHandler m_previous = nullptr;
};
