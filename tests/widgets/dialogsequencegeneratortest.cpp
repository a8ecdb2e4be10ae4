// SPDX-License-Identifier: BSD-3-Clause
#include "widgets/dialogsequencegenerator.h"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTimer>
#include <QtTest>

class DialogSequenceGeneratorTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void numericPreview();
    void previewLimit_data();
    void previewLimit();
    void userSequenceParts();
};

void DialogSequenceGeneratorTest::numericPreview()
{
    DialogSequenceGenerator dialog;
    dialog.startSpinBox()->setValue(0.5);
    dialog.stepSpinBox()->setValue(0.25);
    dialog.endSpinBox()->setValue(1.5);
    QCOMPARE(dialog.modeText(), QStringLiteral("Preview"));
    QCOMPARE(dialog.previewText(), QStringLiteral("0.5 , 0.75 , 1 , 1.25 , 1.5"));
    // Parsing follows the preview.
    QCOMPARE(dialog.countText(), QStringLiteral("This will generate 5 values."));
    QVERIFY(!dialog.previewField()->isEnabled());
    QVERIFY(dialog.startSpinBox()->isEnabled());
}

void DialogSequenceGeneratorTest::previewLimit_data()
{
    QTest::addColumn<double>("end");
    QTest::addColumn<bool>("refused");
    QTest::newRow("90000 values") << 89999.0 << false;
    QTest::newRow("90001 values") << 90000.0 << true;
}

void DialogSequenceGeneratorTest::previewLimit()
{
    QFETCH(double, end);
    QFETCH(bool, refused);

    DialogSequenceGenerator dialog;
    QString shown;
    QTimer::singleShot(0, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            shown = box->windowTitle() + ": " + box->text();
            box->accept();
        }
    });
    dialog.endSpinBox()->setValue(end);
    QCoreApplication::processEvents();
    if (refused) {
        QCOMPARE(shown, QStringLiteral("Too many values to generate!: Please lower one of the generator parameters!"));
        QVERIFY(dialog.previewText().count(',') < 90000); // the earlier preview stays
    } else {
        QCOMPARE(shown, QString());
        QCOMPARE(dialog.previewText().count(','), 89999);
        QCOMPARE(dialog.countText(), QStringLiteral("This will generate 90000 values."));
    }
}

void DialogSequenceGeneratorTest::userSequenceParts()
{
    DialogSequenceGenerator dialog;
    dialog.buttonUser()->click();
    QCOMPARE(dialog.modeText(), QStringLiteral("Sequence"));
    QVERIFY(!dialog.buttonNumeric()->isChecked());
    QVERIFY(dialog.previewField()->isEnabled());
    QVERIFY(!dialog.stepSpinBox()->isEnabled());
    dialog.previewField()->setPlainText("1, 2,,3");
    QCOMPARE(dialog.userSequence().parts(), (QStringList{"1", "2", "", "3"}));
    QCOMPARE(dialog.countText(), QStringLiteral("This will generate 4 values."));
}

QTEST_MAIN(DialogSequenceGeneratorTest)
#include "dialogsequencegeneratortest.moc"
