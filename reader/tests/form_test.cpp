// The reader's main form created from its stored layout, under Wine, with a
// virtual null-modem cable: the form connects to COM<A> (ZIVO_COM_A, its
// stored start port COM8) and this test writes frames into COM<B>. Buttons
// are pressed with real BM_CLICK messages; the lists are read back from the
// rich edit windows.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "FrameBytes.h"
#include "Forms.h"
#include "LaneTools.h"
#include "SerialDrv.h"
#include "SysUtils.h"
#include "Unit1.h"

using namespace reader::testing;

namespace {

// The worked frame: status bytes 0x84 and 0x80, weight 12345, tare 00000. It lists as
// kWorkedLines, where 0x84 gives Display 0,01, so 12345 becomes 123,45.
const std::string kWorked = Frame(0x84, 0x80, "12345", "00000");

// Eighteen lines, with blank lines between the STATUS1, STATUS2 and weight groups: index 15 is the
// Peso line and 16 the formatted weight, which several tests pick out by index.
const std::vector<std::string> kWorkedLines = {
    "STATUS1 = 010000100", "  Display = 0,01", "  Peso Negativo = False", "  Sobre Carga = False",
    "  Saturação = False", "  Sensor Movimento = False", "", "STATUS2 = 010000000", "  TR1 = False",
    "  TR2 = False", "  TR3 = False", "  SP1 = False", "  SP2 = False", "  SP3 = False", "",
    "Peso = 12345", "Peso Formatado = 123,45", "Tara = 00000"};

// Brazilian Portuguese writes decimals with a comma and US English with a dot. SetUp and TearDown
// put the comma locale back, so a test that switches to the dot one does not carry it into the
// next.
constexpr LCID kCommaLocale = MAKELCID(MAKELANGID(LANG_PORTUGUESE, SUBLANG_PORTUGUESE_BRAZILIAN), SORT_DEFAULT);
constexpr LCID kDotLocale = MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT);

// One form serves every test in the suite and is created once. Each test starts disconnected and
// on the comma locale, and the closing test frees the form, so it must stay last.
class FormTest : public ::testing::Test {
protected:
  // The serial driver's class is registered before CreateForm, because the stored layout creates
  // serDrv from it. The exception hook goes in before the form exists, so errors from event
  // handlers land in Exceptions() as "ClassName: Message", or as "?" for anything not derived from
  // zf::Exception.
  static void SetUpTestSuite() {
    zf::RegisterClass(serial::TSerialDriver::StaticClassInfo());
    zf::Application.Initialize();
    zf::Application.OnException = [](zf::TObject*, std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const zf::Exception& x) {
        Exceptions().push_back(std::string(x.ClassName()) + ": " + x.Message());
      } catch (...) {
        Exceptions().push_back("?");
      }
    };
    zf::Application.CreateForm(form);
    ASSERT_NE(form, nullptr);
    form->Show();
    // Lets the shown form handle its pending messages before any test reads its windows.
    zf::Application.ProcessMessagesFor(100);
  }
  // A function-local static that the captureless hook lambda can reach. SetUp clears it before
  // each test.
  static std::vector<std::string>& Exceptions() {
    static std::vector<std::string> v;
    return v;
  }
  void SetUp() override {
    ASSERT_NE(form, nullptr);
    SetThreadLocale(kCommaLocale);
    Exceptions().clear();
  }
  void TearDown() override {
    // Disconnects through the button, as the operator would, so the next test finds BitBtn1
    // enabled. This is skipped once the closing test has freed the form and set it to null.
    if (form && form->serDrv->Connected()) Click(form->BitBtn2);
    SetThreadLocale(kCommaLocale);
  }
  // BM_CLICK runs the button's own click handling, and the 30 ms pump lets follow-up messages run
  // before the caller checks any state.
  static void Click(zf::TWinControl* c) {
    SendMessageA(c->Handle(), BM_CLICK, 0, 0);
    zf::Application.ProcessMessagesFor(30);
  }
  // Connects the form to the cable's end, as the operator would choose it.
  void ConnectToCable() {
    // The tests use the item index as the COM number: 8 for COM8, 16 for COM16. ComFromEnv falls
    // back to 8 when ZIVO_COM_A is not set.
    form->ComboBox6->SetItemIndex(ComFromEnv("ZIVO_COM_A", 8));
    Click(form->BitBtn1);
    ASSERT_TRUE(form->serDrv->Connected());
  }
  // Writes into the far end and gives the form's timer a few ticks.
  void Send(TFarEnd& peer, const std::string& bytes) {
    // ASSERT in a void helper ends only the helper. The 250 ms pump gives the form's receive timer
    // several ticks to read and list the bytes.
    ASSERT_TRUE(peer.Write(bytes));
    zf::Application.ProcessMessagesFor(250);
  }
  // RichEdited shows the decoded lines and RichEdit the received frame text, both read back from
  // the windows themselves.
  std::vector<std::string> Decoded() const { return WindowLines(form->RichEdited->Handle()); }
  std::vector<std::string> Received() const { return WindowLines(form->RichEdit->Handle()); }

  // Created by SetUpTestSuite and owned by the application; only the closing test frees it.
  static TForm1* form;
};
TForm1* FormTest::form = nullptr;

TEST_F(FormTest, StartsFromItsLayout) {
  ASSERT_EQ(form->PageControl1->PageCount(), 3);
  EXPECT_EQ(form->PageControl1->Pages(0)->Caption(), "Comunicação");
  EXPECT_EQ(form->PageControl1->Pages(1)->Caption(), "Configuração");
  EXPECT_EQ(form->PageControl1->ActivePageIndex(), 0);
  EXPECT_TRUE(form->BitBtn1->Enabled());
  EXPECT_FALSE(form->BitBtn2->Enabled());
  EXPECT_EQ(WindowText(form->BitBtn1->Handle()), "Conectar");
  EXPECT_EQ(WindowText(form->BitBtn2->Handle()), "Desconectar");
  EXPECT_EQ(form->ComboBox1->Text(), "9600");
  EXPECT_EQ(form->ComboBox3->ItemIndex(), 3);
  EXPECT_EQ(form->ComboBox2->Items()[form->ComboBox2->ItemIndex()], "ptNONE");
  EXPECT_EQ(form->ComboBox4->Items()[form->ComboBox4->ItemIndex()], "sb1BITS");
  EXPECT_EQ(form->ComboBox6->Items()[form->ComboBox6->ItemIndex()], "pnCOM8");
  // The port list offers eighteen items.
  EXPECT_EQ(form->ComboBox6->Items().Count(), 18);
  EXPECT_TRUE(form->RichEdit->ReadOnly());
  EXPECT_TRUE(form->RichEdited->ReadOnly());
  EXPECT_TRUE(form->RichEdit2->ReadOnly());
  EXPECT_NE(WindowText(form->RichEdit2->Handle()).find("Remove_Invalidos"), std::string::npos);
  // Both side-panel pictures were decoded from the program's resources.
  ASSERT_NE(form->Image1->Picture().Graphic(), nullptr);
  EXPECT_EQ(form->Image1->Picture().Graphic()->Width(), 152);
  ASSERT_NE(form->Image2->Picture().Graphic(), nullptr);
  EXPECT_EQ(form->Image2->Picture().Graphic()->Height(), 40);
  // The stored serial component.
  EXPECT_EQ(form->serDrv->PortName(), "\\\\.\\COM1");
  EXPECT_EQ(form->serDrv->HwFlow(), serial::THwFlowControl::hfNONE);
  // brCustom: the rate comes from the baud text, which reads as 9600 once connected.
  EXPECT_EQ(form->serDrv->BaudRate(), serial::TBaudRate::brCustom);
  EXPECT_TRUE(static_cast<bool>(form->serDrv->OnReceiveData()));
  // Nothing waits in the receive buffer before any byte has arrived.
  EXPECT_EQ(Unit1_ReceiveBuffer(), "");
}

TEST_F(FormTest, ConnectWithTheStartValuesOpensCom8WithTheNamedParity) {
  Click(form->BitBtn1);
  ASSERT_TRUE(form->serDrv->Connected()) << "the cable's COM8 end";
  EXPECT_EQ(form->serDrv->PortName(), "\\\\.\\COM8");
  EXPECT_EQ(form->serDrv->BaudRateValue(), 9600u);
  EXPECT_EQ(form->serDrv->DataBits(), serial::TDataBits::db8BITS);
  EXPECT_EQ(form->serDrv->StopBits(), serial::TStopBits::sb1BITS);
  EXPECT_EQ(form->serDrv->Parity(), serial::TParity::ptNONE);
  EXPECT_FALSE(form->BitBtn1->Enabled());
  EXPECT_TRUE(form->BitBtn2->Enabled());
  Click(form->BitBtn2);
  EXPECT_FALSE(form->serDrv->Connected());
  EXPECT_TRUE(form->BitBtn1->Enabled());
  EXPECT_FALSE(form->BitBtn2->Enabled());
  // Each parity item sets the parity it names.
  const struct {
    const char* item;
    serial::TParity parity;
  } parities[] = {{"ptEVEN", serial::TParity::ptEVEN}, {"ptMARK", serial::TParity::ptMARK},
                  {"ptODD", serial::TParity::ptODD}, {"ptSPACE", serial::TParity::ptSPACE}};
  for (const auto& p : parities) {
    // Items are looked up by name, so the loop does not depend on the order of the parity list.
    form->ComboBox2->SetItemIndex(form->ComboBox2->Items().IndexOf(p.item));
    Click(form->BitBtn1);
    EXPECT_EQ(form->serDrv->Parity(), p.parity) << p.item;
    // Disconnects after each item so BitBtn1 is enabled again for the next one.
    Click(form->BitBtn2);
  }
  // Puts the parity list back on index 3 for the tests that follow.
  form->ComboBox2->SetItemIndex(3);
}

TEST_F(FormTest, ConnectToAPortWithNothingBehindShowsTheErrorBox) {
  form->ComboBox6->SetItemIndex(16);  // COM16: not mapped in the prefix
  {
    // Answers the error box the click opens and keeps its caption and text for the checks below.
    TBoxAnswerer box;
    Click(form->BitBtn1);
    // Extra pumping in case the box shows up after the click's own 30 ms.
    zf::Application.ProcessMessagesFor(100);
    ASSERT_TRUE(box.Answered());
    EXPECT_EQ(box.Caption(), "Erro");
    EXPECT_EQ(box.Text(), "Não foi possível conectar a porta serial.\r\nVerifique as configurações e tente novamente...");
  }
  EXPECT_FALSE(form->serDrv->Connected());
  EXPECT_TRUE(form->BitBtn1->Enabled());
  EXPECT_FALSE(form->BitBtn2->Enabled());
  // Back to COM8 so later connections reach the cable again.
  form->ComboBox6->SetItemIndex(8);
}

TEST_F(FormTest, BaudTextThatIsNoNumberGoesToTheApplication) {
  form->ComboBox1->SetText("96x0");
  // The baud text fails to convert inside the click handler. The EConvertError reaches
  // Application.OnException and the port stays closed.
  Click(form->BitBtn1);
  EXPECT_FALSE(form->serDrv->Connected());
  ASSERT_EQ(Exceptions().size(), 1u);
  EXPECT_EQ(Exceptions()[0], "EConvertError: '96x0' is not a valid integer value");
  // Restores the start baud text for later tests.
  form->ComboBox1->SetText("9600");
}

TEST_F(FormTest, WorkedExampleInOneChunk) {
  TFarEnd peer(ComFromEnv("ZIVO_COM_B", 9));
  ASSERT_TRUE(peer.Ok());
  ConnectToCable();
  Send(peer, kWorked);
  EXPECT_EQ(Decoded(), kWorkedLines);
  ASSERT_EQ(form->RichEdit->Lines().Count(), 1);
  // The received line is the frame without its STX; the ETX and the check byte stay in it.
  EXPECT_EQ(form->RichEdit->Lines()[0], kWorked.substr(1));
  EXPECT_EQ(Unit1_ReceiveBuffer(), "");
  EXPECT_TRUE(Exceptions().empty());
}

TEST_F(FormTest, SplitFrameDecodesOnceAfterTheSecondPart) {
  TFarEnd peer(ComFromEnv("ZIVO_COM_B", 9));
  ASSERT_TRUE(peer.Ok());
  ConnectToCable();
  // A complete first frame leaves a known Peso line, which shows that the half frame sent next
  // lists nothing.
  Send(peer, Frame(0x81, 0x80, "00001", "00002"));
  ASSERT_EQ(Decoded().at(15), "Peso = 00001");
  Send(peer, kWorked.substr(0, 8));
  EXPECT_EQ(Decoded().at(15), "Peso = 00001") << "nothing listed after the first part";
  // The receive buffer holds the eight bytes unchanged until the rest arrives.
  EXPECT_EQ(Unit1_ReceiveBuffer(), kWorked.substr(0, 8)) << "the frame's start waits as received";
  Send(peer, kWorked.substr(8));
  EXPECT_EQ(Decoded(), kWorkedLines);
  EXPECT_EQ(Unit1_ReceiveBuffer(), "");
}

TEST_F(FormTest, CheckByteOfCarriageReturnStillDecodes) {
  TFarEnd peer(ComFromEnv("ZIVO_COM_B", 9));
  ASSERT_TRUE(peer.Ok());
  ConnectToCable();
  // Tare 00009 turns the worked check byte into CR: 0x04 XOR ('9' XOR '0' = 0x09) gives 0x0D.
  const std::string f = Frame(0x84, 0x80, "12345", "00009");
  ASSERT_EQ(f.back(), '\x0D');
  Send(peer, f);
  EXPECT_EQ(Decoded(), DecodedLines(0x84, 0x80, "12345", "123,45", "00009"));
  // Thirteen bytes from index 1: the received line stops before the CR check byte.
  EXPECT_EQ(form->RichEdit->Lines()[0], f.substr(1, 13));
}

TEST_F(FormTest, TwoFramesInOneChunkListTheNewest) {
  TFarEnd peer(ComFromEnv("ZIVO_COM_B", 9));
  ASSERT_TRUE(peer.Ok());
  ConnectToCable();
  // Both frames arrive in one write and only the second is listed. Its 0xC1 status gives factor 1,
  // so 00042 formats as 42.
  Send(peer, kWorked + Frame(0xC1, 0x90, "00042", "00001"));
  EXPECT_EQ(Decoded(), DecodedLines(0xC1, 0x90, "00042", "42", "00001"));
  EXPECT_EQ(Unit1_ReceiveBuffer(), "");
}

TEST_F(FormTest, BlankTareFrameDecodesAtOnce) {
  TFarEnd peer(ComFromEnv("ZIVO_COM_B", 9));
  ASSERT_TRUE(peer.Ok());
  ConnectToCable();
  // An empty tare makes a 10-byte frame. It lists at once with an empty Tara instead of waiting
  // for five more bytes.
  const std::string shortFrame = Frame(0x84, 0x80, "12345", "");
  Send(peer, shortFrame);
  EXPECT_EQ(Decoded(), DecodedLines(0x84, 0x80, "12345", "123,45", ""));
  ASSERT_EQ(form->RichEdit->Lines().Count(), 1);
  EXPECT_EQ(form->RichEdit->Lines()[0], shortFrame.substr(1));
  EXPECT_EQ(Unit1_ReceiveBuffer(), "");
  // A full frame after it still decodes, so the short frame left nothing behind in the buffer.
  Send(peer, kWorked);
  EXPECT_EQ(Decoded(), kWorkedLines);
}

TEST_F(FormTest, FormattedWeightFollowsTheSystemSeparator) {
  TFarEnd peer(ComFromEnv("ZIVO_COM_B", 9));
  ASSERT_TRUE(peer.Ok());
  ConnectToCable();
  // Status 0x82 lists Display 0,1, so 01234 formats as 123,4.
  const std::string tenths = Frame(0x82, 0x80, "01234", "00000");
  Send(peer, tenths);
  EXPECT_EQ(Decoded().at(1), "  Display = 0,1");
  EXPECT_EQ(Decoded().at(16), "Peso Formatado = 123,4");
  // Only the thread locale changes. The same frame then formats with a dot, so the separator is
  // read again at each decode.
  SetThreadLocale(kDotLocale);
  Send(peer, tenths);
  EXPECT_EQ(Decoded().at(16), "Peso Formatado = 123.4");
  Send(peer, kWorked);
  EXPECT_EQ(Decoded().at(16), "Peso Formatado = 123.45");
  EXPECT_TRUE(Exceptions().empty());
}

TEST_F(FormTest, WeightThatIsNoNumberGoesToTheApplicationAndTheNextFrameDecodes) {
  TFarEnd peer(ComFromEnv("ZIVO_COM_B", 9));
  ASSERT_TRUE(peer.Ok());
  ConnectToCable();
  Send(peer, Frame(0x84, 0x80, "12A45", "00000"));
  std::vector<std::string> lines = Decoded();
  // Sixteen lines: the Peso line is listed before the conversion raises, so the formatted weight
  // and Tara lines never appear.
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 15),
            std::vector<std::string>(kWorkedLines.begin(), kWorkedLines.begin() + 15));
  EXPECT_EQ(lines.back(), "Peso = 12A45");
  ASSERT_EQ(Exceptions().size(), 1u);
  EXPECT_EQ(Exceptions()[0], "EConvertError: '12A45' is not a valid floating point value");
  // The buffer is emptied even though decoding raised.
  EXPECT_EQ(Unit1_ReceiveBuffer(), "");
  Send(peer, kWorked);
  EXPECT_EQ(Decoded(), kWorkedLines);
  // The good frame adds no exception, so the count stays at one.
  EXPECT_EQ(Exceptions().size(), 1u);
}

TEST_F(FormTest, LinkLabelOpensItsCaption) {
  std::vector<std::string> opened;
  // Replaces the form's shell hook with a recorder. It returns 33 because ShellExecute reports
  // success with any value above 32.
  form->OpenLink = [&](HWND owner, const char* verb, const std::string& file, const char*, const char*, int show) {
    EXPECT_EQ(owner, form->Handle());
    EXPECT_EQ(verb, nullptr);
    EXPECT_EQ(show, SW_SHOWNORMAL);
    opened.push_back(file);
    return intptr_t{33};
  };
  form->Label29->Click();
  EXPECT_EQ(opened, std::vector<std::string>{form->Label29->Caption()});
  EXPECT_EQ(opened.at(0).rfind("https://", 0), 0u);
  // Restores the real shell call so nothing else opens through the recorder.
  form->OpenLink = zf::ShellExecute;
}

// Last: closing frees the form.
TEST_F(FormTest, ClosingDisconnectsAndFreesTheForm) {
  ConnectToCable();
  // Freed before the serial component (last created, first freed): sees
  // whether the port was still open when the form went.
  struct TWatch : zf::TComponent {
    serial::TSerialDriver* drv;
    int* state;
    TWatch(zf::TComponent* o, serial::TSerialDriver* d, int* s) : zf::TComponent(o), drv(d), state(s) {}
    // Records 1 if the port was still open when the form freed this watcher, and 2 if it was
    // already closed.
    ~TWatch() override { *state = drv->Connected() ? 1 : 2; }
  };
  int state = 0;
  zf::MakeOwned<TWatch>(form, form->serDrv, &state);
  // The pump lets the close and the freeing run before state is read.
  form->Close();
  zf::Application.ProcessMessagesFor(100);
  EXPECT_EQ(state, 2) << "0: not freed, 1: freed while still connected";
  // TearDown then skips the freed form.
  form = nullptr;
}

}  // namespace
