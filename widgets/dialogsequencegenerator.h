// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "widgets/isequencegenerator.h"

#include <QDialog>
#include <QStringList>

class QDoubleSpinBox;
class QLabel;
class QPlainTextEdit;
class QRadioButton;
class QSpinBox;

// start, start + step, ... up to end.
class SequenceGeneratorStep : public SequenceGeneratorNumericValues<double>
{
public:
    qint64 count() const override;
    // Computes each value on demand from the current start and step, with no stored list, so a
    // change to either shows up on the next call; for example start 2 and step 0.5 give 3.5 at
    // index 3.
    double at(int index) const override { return m_start + double(index) * m_step; }
    // Does nothing, because at() derives every value from start and step at call time and there is
    // nothing to precompute.
    void generate() override {}
    double step() const { return m_step; }
    void setStep(double step) { m_step = step; }

private:
    // Defaults to 1; start and end come from the base class and default to zero.
    double m_step = 1;
};

// A sequence typed by the user: the trimmed, comma-separated parts.
class UserSequence : public ISequenceGenerator<QString>
{
public:
    qint64 count() const override { return m_parts.size(); }
    // QStringList::value returns an empty QString for an index outside the list, so a bad index
    // yields empty text rather than failing.
    QString at(int index) const override { return m_parts.value(index); }
    // Stores the list exactly as given; no splitting or trimming happens here.
    void setParts(const QStringList &parts) { m_parts = parts; }
    const QStringList &parts() const { return m_parts; }

private:
    QStringList m_parts;
};

// Generates a numeric sequence from start, step and end, or takes one typed
// as comma-separated text, with a preview of what will be generated.
class DialogSequenceGenerator : public QDialog
{
    Q_OBJECT

public:
    // More values than this are not previewed.
    static constexpr qint64 MaxValues = 90000;

    explicit DialogSequenceGenerator(QWidget *parent = nullptr);

    // Returns a non-const reference so callers can change the range and step of the dialog's own
    // generator in place.
    SequenceGeneratorStep &numericGenerator() { return m_numeric; }
    const UserSequence &userSequence() const { return m_user; }
    QString previewText() const;
    QString countText() const;
    QString modeText() const;
    // Both this and member() start at 1 until changed.
    int sequence() const { return m_sequence; }
    int member() const { return m_member; }

    QDoubleSpinBox *startSpinBox() const { return m_start; }
    QDoubleSpinBox *stepSpinBox() const { return m_step; }
    QDoubleSpinBox *endSpinBox() const { return m_end; }
    QPlainTextEdit *previewField() const { return m_preview; }
    QRadioButton *buttonNumeric() const { return m_buttonNumeric; }
    QRadioButton *buttonUser() const { return m_buttonUser; }

public Q_SLOTS:
    void refresh();
    void parse();

private Q_SLOTS:
    // These slot names follow the on_<objectName>_<signal> pattern that
    // QMetaObject::connectSlotsByName matches against child object names.
    void on_sequenceBox_valueChanged(int arg1);
    void on_memberBox_valueChanged(int arg1);
    void on_startSpinBox_valueChanged(double arg1);
    void on_stepSpinBox_valueChanged(double arg1);
    void on_endSpinBox_valueChanged(double arg1);
    void on_previewField_textChanged();
    void on_buttonNumeric_clicked();
    void on_buttonUser_clicked();

private:
    SequenceGeneratorStep m_numeric;
    UserSequence m_user;
    int m_sequence = 1;
    int m_member = 1;
    // The widget pointers have no in-class initialiser, so they must be set before any accessor
    // above is used.
    QSpinBox *m_sequenceBox;
    QSpinBox *m_memberBox;
    QDoubleSpinBox *m_start;
    QDoubleSpinBox *m_step;
    QDoubleSpinBox *m_end;
    QPlainTextEdit *m_preview;
    QRadioButton *m_buttonNumeric;
    QRadioButton *m_buttonUser;
    QLabel *m_modeLabel;
    QLabel *m_countLabel;
};
