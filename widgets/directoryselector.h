// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QWidget>

class QLineEdit;
class Settings;

// Edits a directory setting: a path field and a button that opens a
// directory chooser. Changes are written through Settings::setPropertyValue,
// so the setting's subscribers (the cache) follow at once.
class DirectorySelector : public QWidget
{
    Q_OBJECT

public:
    // settings is not owned and must outlive the selector.
    DirectorySelector(Settings *settings, const QString &prefix, QWidget *parent = nullptr);
    QString directory() const;

public Q_SLOTS:
    void setDirectory(const QString &path);
    void choose();

Q_SIGNALS:
    void directoryChanged(QString path);

private:
    Settings *m_settings;
    QString m_prefix;
    QLineEdit *m_path;
};

// Edits a list of strings, one per line.
class StringListSettings : public QWidget
{
    Q_OBJECT

public:
    explicit StringListSettings(QWidget *parent = nullptr);
    QStringList values() const;
    void setValues(const QStringList &values);

Q_SIGNALS:
    void valuesChanged(QStringList values);

private:
    class QPlainTextEdit *m_editor;
};
