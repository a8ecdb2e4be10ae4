// SPDX-License-Identifier: BSD-3-Clause
#include "widgets/dialogsequencegenerator.h"

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cmath>

qint64 SequenceGeneratorStep::count() const
{
    // !(m_step > 0) also rejects a NaN step, so a zero, negative or NaN step, an infinite or NaN
    // bound, or an end below the start gives no values.
    if (!(m_step > 0) || !std::isfinite(m_start) || !std::isfinite(m_end) || m_end < m_start)
        return 0;
    // A tiny allowance, so that an end reached by the steps up to rounding counts.
    return qint64(std::floor((m_end - m_start) / m_step * (1 + 1e-12))) + 1;
}

namespace {

QDoubleSpinBox *numberBox(const char *name, double value)
{
    auto *box = new QDoubleSpinBox;
    // The object name must match the on_<name>_valueChanged slots, which connectSlotsByName
    // connects later.
    box->setObjectName(QString::fromLatin1(name));
    box->setRange(-1e9, 1e9);
    box->setDecimals(6);
    box->setValue(value);
    return box;
}

} // namespace

DialogSequenceGenerator::DialogSequenceGenerator(QWidget *parent)
    : QDialog(parent)
    , m_sequenceBox(new QSpinBox)
    , m_memberBox(new QSpinBox)
    , m_start(numberBox("startSpinBox", 0))
    , m_step(numberBox("stepSpinBox", 1))
    , m_end(numberBox("endSpinBox", 10))
    , m_preview(new QPlainTextEdit)
    , m_buttonNumeric(new QRadioButton(tr("Numeric sequence")))
    , m_buttonUser(new QRadioButton(tr("User sequence")))
    , m_modeLabel(new QLabel)
    , m_countLabel(new QLabel)
{
    setWindowTitle(tr("Generate sequence"));
    m_sequenceBox->setObjectName(QStringLiteral("sequenceBox"));
    m_memberBox->setObjectName(QStringLiteral("memberBox"));
    m_sequenceBox->setRange(1, 1000000);
    m_memberBox->setRange(1, 1000000);
    m_preview->setObjectName(QStringLiteral("previewField"));
    m_buttonNumeric->setObjectName(QStringLiteral("buttonNumeric"));
    m_buttonUser->setObjectName(QStringLiteral("buttonUser"));
    // The pair is kept exclusive by hand: refresh sets the user button opposite to the numeric
    // one, and the click slots set the numeric button's state.
    m_buttonNumeric->setAutoExclusive(false);
    m_buttonUser->setAutoExclusive(false);
    m_buttonNumeric->setChecked(true);
    // The boxes got their values before any slot was connected, so start and end are copied into
    // the generator here.
    m_numeric.setRangeStart(0);
    m_numeric.setRangeEnd(10);

    auto *form = new QFormLayout;
    form->addRow(tr("Sequence"), m_sequenceBox);
    form->addRow(tr("Member"), m_memberBox);
    form->addRow(m_buttonNumeric);
    form->addRow(tr("Start"), m_start);
    form->addRow(tr("Step"), m_step);
    form->addRow(tr("End"), m_end);
    form->addRow(m_buttonUser);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_modeLabel);
    layout->addWidget(m_preview);
    layout->addWidget(m_countLabel);
    layout->addWidget(buttons);

    // Connects every on_<objectName>_<signal> slot to the child of that name; the names must be
    // set, and the widgets parented through the layout, before this call.
    QMetaObject::connectSlotsByName(this);
    // Fills the preview for the initial numeric mode.
    refresh();
}

QString DialogSequenceGenerator::previewText() const
{
    return m_preview->toPlainText();
}

QString DialogSequenceGenerator::countText() const
{
    return m_countLabel->text();
}

QString DialogSequenceGenerator::modeText() const
{
    return m_modeLabel->text();
}

void DialogSequenceGenerator::refresh()
{
    const bool numeric = m_buttonNumeric->isChecked();
    m_buttonUser->setChecked(!numeric);
    m_preview->setEnabled(!numeric);
    for (QDoubleSpinBox *box : {m_start, m_step, m_end})
        box->setEnabled(numeric);

    // In user mode the typed text is the sequence, so it is parsed instead of being overwritten.
    if (!numeric) {
        m_modeLabel->setText(tr("Sequence"));
        parse();
        return;
    }
    m_modeLabel->setText(tr("Preview"));
    const qint64 count = m_numeric.count();
    // Above MaxValues only a message box appears; the preview keeps its old text.
    if (count > MaxValues) {
        QMessageBox::critical(this, tr("Too many values to generate!"),
                              tr("Please lower one of the generator parameters!"), QMessageBox::Ok);
        return;
    }
    QStringList values;
    values.reserve(int(count));
    for (qint64 i = 0; i < count; ++i)
        values.append(QString::number(m_numeric.at(int(i)), 'g', 6));
    // setPlainText fires the preview's textChanged, whose slot parses this text, so the count
    // label follows numeric mode too.
    m_preview->setPlainText(values.join(QStringLiteral(" , ")));
}

void DialogSequenceGenerator::parse()
{
    // Empty text still yields one empty part; the count shown is whatever the user sequence makes
    // of the parts.
    QStringList parts = m_preview->toPlainText().split(QLatin1Char(','));
    for (QString &part : parts)
        part = part.trimmed();
    m_user.setParts(parts);
    m_countLabel->setText(tr("This will generate %1 values.").arg(m_user.count()));
}

void DialogSequenceGenerator::on_sequenceBox_valueChanged(int arg1)
{
    m_sequence = arg1;
    refresh();
}

void DialogSequenceGenerator::on_memberBox_valueChanged(int arg1)
{
    m_member = arg1;
    refresh();
}

void DialogSequenceGenerator::on_startSpinBox_valueChanged(double arg1)
{
    m_numeric.setRangeStart(arg1);
    refresh();
}

void DialogSequenceGenerator::on_stepSpinBox_valueChanged(double arg1)
{
    m_numeric.setStep(arg1);
    refresh();
}

void DialogSequenceGenerator::on_endSpinBox_valueChanged(double arg1)
{
    m_numeric.setRangeEnd(arg1);
    refresh();
}

void DialogSequenceGenerator::on_previewField_textChanged()
{
    parse();
}

void DialogSequenceGenerator::on_buttonNumeric_clicked()
{
    // With auto-exclusion off, a click on an already checked button unchecks it, so the state is
    // set again before refresh.
    m_buttonNumeric->setChecked(true);
    refresh();
}

void DialogSequenceGenerator::on_buttonUser_clicked()
{
    // Unchecking the numeric button makes refresh check the user button.
    m_buttonNumeric->setChecked(false);
    refresh();
}
