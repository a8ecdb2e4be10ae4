// SPDX-License-Identifier: BSD-3-Clause
#include "widgets/directoryselector.h"

#include "framework/settings.h"
#include "widgets/iconfont.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

// m_path is created without a parent and is reparented to this widget when the layout, installed
// on this, takes it.
DirectorySelector::DirectorySelector(Settings *settings, const QString &prefix, QWidget *parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_prefix(prefix)
    , m_path(new QLineEdit)
{
    auto *browse = new QPushButton(IconFont::text(QStringLiteral("folder-open")));
    browse->setFont(IconFont::font());
    browse->setToolTip(tr("Choose a directory"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_path);
    layout->addWidget(browse);
    // With null settings the field starts empty and edits are never stored.
    if (m_settings)
        m_path->setText(m_settings->propertyValue(m_prefix).toString());
    connect(browse, &QPushButton::clicked, this, &DirectorySelector::choose);
    // editingFinished fires on Return or on losing focus, so typed paths also go through
    // setDirectory and reach the setting and the signal.
    connect(m_path, &QLineEdit::editingFinished, this, [this] { setDirectory(m_path->text()); });
}

QString DirectorySelector::directory() const
{
    return m_path->text();
}

void DirectorySelector::setDirectory(const QString &path)
{
    m_path->setText(path);
    // Writes only when the stored value differs, so setting the same path twice does not notify
    // the setting's subscribers again; directoryChanged is still emitted every time.
    if (m_settings && m_settings->propertyValue(m_prefix).toString() != path)
        m_settings->setPropertyValue(m_prefix, path);
    Q_EMIT directoryChanged(path);
}

void DirectorySelector::choose()
{
    // The chooser opens at whatever the field currently holds.
    const QString path = QFileDialog::getExistingDirectory(this, tr("Choose a directory"), directory());
    // An empty result means the dialog was cancelled, and the current path is kept.
    if (!path.isEmpty())
        setDirectory(path);
}

StringListSettings::StringListSettings(QWidget *parent)
    : QWidget(parent)
    , m_editor(new QPlainTextEdit)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_editor);
    connect(m_editor, &QPlainTextEdit::textChanged, this, [this] { Q_EMIT valuesChanged(values()); });
}

QStringList StringListSettings::values() const
{
    QStringList lines = m_editor->toPlainText().split(QLatin1Char('\n'));
    // Dropping empty strings removes blank lines, so "a\n\nb\n" gives ["a", "b"] and a
    // values/setValues round trip loses them.
    lines.removeAll(QString());
    return lines;
}

void StringListSettings::setValues(const QStringList &values)
{
    // setPlainText triggers textChanged, so valuesChanged is emitted for values set here too.
    m_editor->setPlainText(values.join(QLatin1Char('\n')));
}
