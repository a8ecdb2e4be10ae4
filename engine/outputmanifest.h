// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"

#include <QByteArray>
#include <QMap>
#include <QString>

class StagedOutputs;

// What chemtk wrote into an output folder, and what each file was made from,
// kept in the folder as ".chemtk-outputs.json". A run that would write a file
// again from the same results, with the same options, leaves it alone while it
// still has the size and time recorded for it: a run served from the cache
// writes nothing it wrote before.
class OutputManifest
{
public:
    // Reads the manifest of directory, if there is one (a damaged one counts
    // as none: everything is written again).
    explicit OutputManifest(const QString &directory);

    // Whether target holds what source describes.
    bool isCurrent(const QString &target, const QByteArray &source) const;
    // target, written from source, is staged as file: its size and time are
    // those it will have in place.
    void record(const QString &target, const QString &file, const QByteArray &source);
    void forget(const QString &target);
    // Stages the manifest with the other outputs, when it changed.
    void stage(StagedOutputs &outputs) const;

    // What an output made from datasets is made from: their files as they
    // are (name, size and time; results in the cache never change once
    // written), with what else decides its content.
    static QByteArray sourceOf(const QVector<Matrix> &datasets, const QString &what);

private:
    struct Entry
    {
        qint64 size = -1;
        qint64 modified = 0;
        QByteArray source;
    };

    QString m_directory;
    QMap<QString, Entry> m_entries; // by file name within the folder
    bool m_changed = false;
};
