#include "exchange/DataThread.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "exchange/DataManager.h"
#include "exchange/FrameScan.h"
#include "exchange/Frames.h"
#include "exchange/LineSettings.h"
#include "platform/Cp1251.h"
#include "platform/Regional.h"
#include "serial/Comm32.h"
#include "shell/Application.h"

using namespace platform;

// The reply timer: a window timer of the exchange thread that fires once per
// enabling. Its ticks come through the thread's loop like every other message.
// The turn timer of a shared loop is one more of its kind.
class TReplyTimer {
public:
    explicit TReplyTimer(std::function<void()> OnTimer) : OnTimer(std::move(OnTimer)) {
        Window = CreateHiddenWindow([this](WindowMessage& m) {
            if (m.Msg == WM_TIMER && Enabled) this->OnTimer();
        });
        if (Window == 0) throw Exception("Unable to create the reply timer");
    }
    ~TReplyTimer() { DestroyHiddenWindow(Window); }
    TReplyTimer(const TReplyTimer&) = delete;
    TReplyTimer& operator=(const TReplyTimer&) = delete;

    // Starts the full interval afresh.
    void Enable(std::uint32_t IntervalMs) {
        Enabled = true;
        SetTimer(Window, TimerId, IntervalMs);
    }
    void Disable() {
        Enabled = false;
        KillTimer(Window, TimerId);
    }

private:
    static constexpr std::uintptr_t TimerId = 1;
    std::function<void()> OnTimer;
    WindowHandle Window = 0;
    bool Enabled = false;
};

namespace {

// A piece of a received block that holds one whole frame after its
// preambles: its delimiter, the first byte of its address, and whether its
// checksum holds.
struct THeardFrame {
    std::uint8_t Delimiter = 0;
    std::uint8_t AddressByte = 0;
    bool Sound = false;
};

std::optional<THeardFrame> HeardFrameOf(std::span<const std::uint8_t> piece) {
    std::size_t lead = 0;
    while (lead < piece.size() && piece[lead] == 0xFF) ++lead;
    const std::span<const std::uint8_t> frame = piece.subspan(lead);
    const TFrameExtent extent = FrameExtentAt(frame);
    if (extent.State != TFrameState::Whole || extent.Length != frame.size() || frame.size() < 2) return std::nullopt;
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) sum ^= frame[i];
    return THeardFrame{frame[0], frame[1], sum == frame.back()};
}

void FreeRequest(const Message& m) {
    if (m.Window == 0 && m.Msg == WM_DATA_SEND) delete reinterpret_cast<TSendRecord*>(m.lParam);
}

}  // namespace

TDataThread::TDataThread(TDataManager& Owner) : Manager(Owner) { Start(); }

TDataThread::~TDataThread() {
    // The queue exists from the thread's creation, so the quit order waits
    // there even for a thread that has not reached its loop yet.
    PostThreadMessage(ThreadID(), WM_QUIT, 0, 0);
    Join();
}

bool TDataThread::OnThisThread() const { return GetCurrentThreadId() == ThreadID(); }

void TDataThread::Send(std::uint16_t Command, const TDeviceAddress& Address, const TCommandData& Data,
                       std::int32_t DataLength) {
    auto record = std::make_unique<TSendRecord>();
    record->Command = Command;
    record->Address = Address;
    // Only the meaningful bytes travel; a length outside 0..255 is refused
    // by the frame builder, so no more than the data field holds is looked at.
    const std::int32_t copied = DataLength < 0 ? 0 : DataLength > CommandDataSize ? CommandDataSize : DataLength;
    for (std::int32_t i = 0; i < copied; ++i) record->Data[i] = Data[i];
    record->DataLength = DataLength;
    if (OnThisThread()) {
        DoSend(*record);
        return;
    }
    if (PostThreadMessage(ThreadID(), WM_DATA_SEND, 0, reinterpret_cast<LPARAM>(record.get()))) {
        record.release();  // the exchange thread owns it now
        return;
    }
    // The thread has ended: nobody would ever end this exchange.
    Manager.SetFinished(true);
}

void TDataThread::SetActive(bool Value) {
    if (OnThisThread()) DoSetActive(Value);
    else PostThreadMessage(ThreadID(), WM_DATA_ACTIVE, 0, Value ? 1 : 0);
}

void TDataThread::SetPort(std::int32_t PortNumber) {
    if (OnThisThread()) DoSetPort(PortNumber);
    else PostThreadMessage(ThreadID(), WM_DATA_PORT, 0, PortNumber);
}

void TDataThread::WaitUntilStarted() { Started.get_future().wait(); }

void TDataThread::Execute() {
    CreateObjects();
    Started.set_value();
    Message message;
    while (GetMessage(message)) {
        try {
            if (message.Window == 0) {
                HandleThreadMessage(message);
            } else {
                TranslateMessage(message);
                DispatchMessage(message);
            }
        } catch (const std::exception& e) {
            ReportError(e);
        }
    }
    DropQueuedRequests();
    FreeObjects();
}

void TDataThread::CreateObjects() {
    // Each step that fails is reported and the next is still taken: the
    // loop must be reached, or requests would wait for ever.
    try {
        Timer = std::make_unique<TReplyTimer>([this] { HandleTimer(); });
    } catch (const std::exception& e) {
        ReportError(e);
    }
    try {
        TurnTimer = std::make_unique<TReplyTimer>([this] { TrySendPending(); });
    } catch (const std::exception& e) {
        ReportError(e);
    }
    try {
        Comm = std::make_unique<TComm32>();
        SetUpHartLine(*Comm);
        Comm->OnReceiveData = [this](TComm32* sender, const std::uint8_t* buffer, std::uint16_t length) {
            HandleReceiveData(sender, buffer, length);
        };
        Comm->OnRequestHangup = [this](TComm32* sender) { HandleRequestHangup(sender); };
        // A reply the link knows to answer an earlier request, whose exchange
        // is over: shown as what it is, never taken for the awaited one.
        Comm->OnLateReply = [this](TComm32*, const std::uint8_t* buffer, std::uint16_t length) {
            ReportError(Exception(regional::FormatLongTimeNow() +
                                  std::string(": Запоздавший ответ на прежний запрос: "_ansi) +
                                  BytesToHex(std::span<const std::uint8_t>(buffer, length))));
        };
        Comm->OnBlocksDropped = [](TComm32*, std::uint32_t count) {
            Application->Print(regional::FormatLongTimeNow() +
                                   std::string(": Внимание: пропущено принятых блоков данных: "_ansi) +
                                   std::to_string(count) + std::string(" (вывод не успевал за ними)"_ansi),
                               true, true);
        };
    } catch (const std::exception& e) {
        ReportError(e);
    }
    // The number is read and written back in its decimal form under one
    // lock, so that a change another hartcon makes meanwhile is taken, not
    // overwritten by what was read before it.
    std::int32_t number = OptionToInt(TApplication::DefaultOption("PortNum"));
    std::optional<Exception> unreadable;
    auto settle = [&](const std::string& stored) -> std::optional<std::string> {
        try {
            number = OptionToInt(stored);
        } catch (const Exception& e) {
            // An unreadable number must not leave the port unset: the default
            // port is taken, and the operator is told which value was refused.
            number = OptionToInt(TApplication::DefaultOption("PortNum"));
            unreadable = Exception(std::string("Значение PortNum в Options.ini не распознано ("_ansi) + e.GetMessage() +
                                   std::string("), используется COM"_ansi) + std::to_string(number));
        }
        // The number the port already has (0: the component's own name) is
        // neither taken nor written back, as "n" with it would not.
        if (number == PortNumber) return std::nullopt;
        return std::to_string(number);
    };
    try {
        Application->UpdateOption("PortNum", settle);
    } catch (const std::exception& e) {
        // Only the write-back failed: the stored number is still in effect.
        unreadable.reset();
        settle(Application->ReadOption("PortNum"));
        ReportError(e);
    }
    if (unreadable) ReportError(*unreadable);
    try {
        if (number != PortNumber) UsePort(number);
    } catch (const std::exception& e) {
        ReportError(e);
    }
}

void TDataThread::FreeObjects() noexcept {
    TurnTimer.reset();
    Timer.reset();
    Comm.reset();
}

void TDataThread::HandleThreadMessage(const Message& Message) {
    switch (Message.Msg) {
        case WM_DATA_SEND: {
            std::unique_ptr<TSendRecord> record(reinterpret_cast<TSendRecord*>(Message.lParam));
            DoSend(*record);
            break;
        }
        case WM_DATA_ACTIVE:
            DoSetActive(Message.lParam != 0);
            break;
        case WM_DATA_PORT:
            DoSetPort(static_cast<std::int32_t>(Message.lParam));
            break;
        default:
            break;
    }
}

void TDataThread::ReportError(const std::exception& E) noexcept {
    try {
        if (const auto* failure = dynamic_cast<const Exception*>(&E)) Application->ShowError(*failure);
        else Application->ShowError(Exception(E.what()));
        // A port that did not open says which and why on the next line.
        if (const auto* notOpened = dynamic_cast<const EPortOpenError*>(&E))
            Application->Print(notOpened->Detail(), true, true);
    } catch (...) {
        // The console itself failed; there is nobody left to tell.
    }
}

void TDataThread::DropQueuedRequests() noexcept {
    bool dropped = false;
    for (const Message& m : CloseMessageQueue()) {
        if (m.Window == 0 && m.Msg == WM_DATA_SEND) dropped = true;
        FreeRequest(m);
    }
    if (Pending) {
        Pending.reset();
        dropped = true;
    }
    if (dropped) Manager.SetFinished(true);
}

void TDataThread::DoSend(const TSendRecord& Request) {
    std::vector<std::uint8_t> frame;
    try {
        // A HART-IP session declares the master its frames name: a request of
        // the other master opens the session afresh.
        const bool primary = (Request.Address.Bytes[0] & MasterAddressBit) != 0;
        if (Comm && Comm->HartIpPrimaryMaster != primary) {
            Comm->HartIpPrimaryMaster = primary;
            if (Active() && !HungUp && Comm->FramesInPackets()) {
                Comm->ClosePort();
                HungUp = true;
                OpenPort();
                HungUp = false;
            }
        }
        if (!Active()) {
            SetActive(true);
            if (!Comm || !Comm->FramesInPackets()) std::this_thread::sleep_for(std::chrono::milliseconds(OpenSettleMs));
        } else if (Comm && (HungUp || !Comm->IsOpen())) {
            // After a hang-up or an opening that failed, each request tries
            // again while the modem is away, and reports why not.
            OpenPort();
            HungUp = false;
            if (!Comm->FramesInPackets()) std::this_thread::sleep_for(std::chrono::milliseconds(OpenSettleMs));
        }
        // A link that carries each frame whole in a message has no use for
        // preambles: the frame goes, and is shown, from its delimiter on.
        const std::int32_t preambles = Comm && Comm->FramesInPackets() ? 0 : Manager.PreamblesCount();
        frame = BuildRequestFrame(preambles, Request.Command, Request.Address, Request.Data, Request.DataLength);

        // The address of every request built is remembered, also when the
        // option write after sending is refused.
        if (Request.Address.Short) Manager.ShortAddress = Request.Address;
        else Manager.LongAddress = Request.Address;
    } catch (...) {
        ReportStoredError(std::current_exception());
        EndExchange();
        return;
    }
    if (Turn && Comm && Comm->IsOpen()) {
        // A shared loop: the request waits for this master's turn.
        Pending = TPendingSend{Request, std::move(frame), TLineClock::now()};
        TrySendPending();
        return;
    }
    SendFrame(Request, frame);
}

void TDataThread::TrySendPending() {
    if (TurnTimer) TurnTimer->Disable();
    if (!Pending) return;
    const TLineClock::time_point now = TLineClock::now();
    const TTurn turn =
        Turn ? Turn->MayStart(OwnRole(), now,
                              TLineClock::time_point(TLineClock::duration(LastByte->load(std::memory_order_relaxed))))
             : TTurn{true, now};
    if (turn.Now) {
        TPendingSend waiting = std::move(*Pending);
        Pending.reset();
        SendFrame(waiting.Request, waiting.Frame);
        return;
    }
    const TLineClock::time_point limit = Pending->Since + std::chrono::milliseconds(TurnWaitLimitMs);
    if (now >= limit || !TurnTimer) {
        Pending.reset();
        ReportError(Exception(std::string("Линия занята другими станциями, запрос не отправлен"_ansi)));
        EndExchange();
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(turn.Next, limit) - now).count();
    TurnTimer->Enable(static_cast<std::uint32_t>(std::max<long long>(wait, 1)));
}

TMasterRole TDataThread::OwnRole() const {
    if (Pending) return RoleOfAddressByte(Pending->Request.Address.Bytes[0]);
    if (Manager.LastRequestSent) return RoleOfAddressByte(Manager.LastAddress.Bytes[0]);
    return TMasterRole::Secondary;
}

void TDataThread::SendFrame(const TSendRecord& Request, std::vector<std::uint8_t>& frame) {
    bool timing = false;
    try {
        // The frame goes first: storing the address (a look into Options.ini
        // under its lock, and a rewrite when the address is new) then runs
        // while the request crosses the line, not before it.
        const bool sent = Comm && Comm->SendData(frame.data(), static_cast<std::uint16_t>(frame.size()));
        if (sent && Turn)
            Turn->OwnRequestSent(TLineClock::now() +
                                 static_cast<std::int64_t>(frame.size()) *
                                     std::chrono::duration_cast<TLineClock::duration>(hartline::CharTime));
        try {
            if (Request.Address.Short)
                Application->WriteOption("DefShortAddress", ShortAddressText(Manager.ShortAddress));
            else Application->WriteOption("DefAddress", LongAddressText(Manager.LongAddress));
        } catch (const EIniFileException&) {
            // Storing the address is a convenience: the request still goes,
            // and the refusal is shown once the exchange's lines are.
            PendingWriteFailure = std::current_exception();
        } catch (const EAbort&) {
            // Ctrl-C or the end of the program ended a wait for another
            // holder of the options lock: the address stays unstored.
        }
        if (!sent) throw Exception(std::string("Не удалось записать данные в порт"_ansi));
        // What other stations said since this program's last request, in one line.
        if (const std::uint32_t heard = Turn ? std::exchange(OtherFrames, 0) : 0)
            Application->Print(regional::FormatLongTimeNow() + std::string(": Кадров других станций на линии: "_ansi) +
                                   std::to_string(heard),
                               true, false);
        // Only a request the port took is one that "r" may repeat.
        Manager.LastAddress = Request.Address;
        Manager.LastShort = Request.Address.Short;
        Manager.LastCommand = Request.Command;
        Manager.LastDataLength = Request.DataLength;
        Manager.LastData = Request.Data;
        Manager.LastRequestSent = true;
        Manager.LastReply.reset();
        // The frame is on its way: the reply or the time-out ends this
        // exchange, also when showing it failed (a log file gone).
        std::exception_ptr shown;
        try {
            ForEachThenRaise(Manager.ObserverList(), [&](const TDataObserver* observer) {
                observer->RequestSent(Request.Command, frame.data(), Request.Address.Short, Request.DataLength,
                                      static_cast<std::int32_t>(frame.size()));
            });
        } catch (...) {
            shown = std::current_exception();
        }
        Manager.SetFinished(false);
        if (Timer) {
            Timer->Enable(ReplyTimeoutFor(Request.Command));
            timing = true;
        }
        if (shown) std::rethrow_exception(shown);
    } catch (...) {
        // Whatever failed before the timer runs ends the exchange: reported
        // first, so that the waiting command goes on after its lines.
        if (timing) throw;
        ReportStoredError(std::current_exception());
        EndExchange();
        return;
    }
    if (!timing) EndExchange();
}

std::uint32_t ReplyTimeoutFor(std::uint16_t Command) {
    return Command == SubDeviceCommand ? ReplyTimeoutMs + SubDeviceReplyAllowanceMs : ReplyTimeoutMs;
}

void TDataThread::EndExchange() noexcept {
    if (std::exception_ptr failure = std::exchange(PendingWriteFailure, nullptr)) ReportStoredError(failure);
    Manager.SetFinished(true);
}

void TDataThread::ShowThenEnd(const std::function<void(const TDataObserver*)>& Show) noexcept {
    try {
        ForEachThenRaise(Manager.ObserverList(), Show);
    } catch (const std::exception& e) {
        ReportError(e);
    }
    EndExchange();
}

void TDataThread::DoSetActive(bool Value) {
    if (Value == Active()) return;
    FActive.store(Value, std::memory_order_release);
    if (!Comm) return;
    HungUp = false;
    if (Value) OpenPort();
    else Comm->ClosePort();
}

void TDataThread::OpenPort() {
    // With Frame a reply block ends with its last byte, and a request leaves
    // the moment it is handed over. Quiet keeps the component as it was made:
    // blocks end by the quiet time, the write thread looks 10 ms.
    if (Manager.ReplyEnd() == TReplyEnd::Frame) {
        Comm->ReadBlockEnd = FrameEndOrLength;
        Comm->WriteStopLook = 0;
    }
    // A shared loop needs to know at once where each frame ended, and of
    // every byte that arrives, whatever ReplyEnd says: the turn may last only
    // the link grant time. A request then leaves the moment its turn comes.
    Turn.reset();
    if (Manager.SharedLoop()) {
        Comm->ReadBlockEnd = [lastByte = LastByte](std::span<const std::uint8_t> received) {
            lastByte->store(TLineClock::now().time_since_epoch().count(), std::memory_order_relaxed);
            return WholeFrameEnd(received);
        };
        Comm->WriteStopLook = 0;
    }
    Comm->OpenPort();
    if (Manager.SharedLoop() && !Comm->FramesInPackets()) Turn = std::make_unique<TLineTurn>(TLineClock::now());
}

void TDataThread::DoSetPort(std::int32_t Number) {
    if (Number == PortNumber) {
        // The same number opens an open port afresh, and one that a hang-up
        // or a failed opening left closed: the way back once the modem is
        // there again. A port not opened yet waits for the first request.
        if (!Comm || !Active()) return;
        Comm->ClosePort();
        OpenPort();
        HungUp = false;
        return;
    }
    // The number is kept whether or not its port opens, before or after the
    // first request alike; a port that does not open is tried again by the
    // next request, as after a hang-up.
    std::exception_ptr notOpened;
    try {
        UsePort(Number);
    } catch (...) {
        notOpened = std::current_exception();
    }
    try {
        Application->WriteOption("PortNum", Number);
    } catch (const std::exception&) {
        if (notOpened) ReportStoredError(notOpened);
        throw;
    }
    if (notOpened) std::rethrow_exception(notOpened);
}

void TDataThread::UsePort(std::int32_t Number) {
    PortNumber = Number;
    // After the first request the port is closed and opened again under its
    // new name; before it, the first request opens it. Active keeps its
    // value meanwhile: the main thread reads it at any time, and "r" takes
    // false for "no request yet".
    const bool wasActive = Active() && Comm;
    if (wasActive) Comm->ClosePort();
    if (Comm) Comm->CommPort = "COM" + std::to_string(Number);
    if (wasActive) {
        HungUp = false;
        OpenPort();
    }
}

void TDataThread::ReportStoredError(const std::exception_ptr& Failure) noexcept {
    try {
        std::rethrow_exception(Failure);
    } catch (const std::exception& e) {
        ReportError(e);
    } catch (...) {}
}

void TDataThread::HandleTimer() {
    if (Timer) Timer->Disable();
    ShowThenEnd([](const TDataObserver* observer) { observer->ResponseTimeout(); });
}

void TDataThread::HandleReceiveData(TComm32*, const std::uint8_t* Buffer, std::uint16_t BufferLength) {
    const std::span<const std::uint8_t> block(Buffer, BufferLength);
    // A block that is one whole frame was handed over when its last byte
    // came, which the reading side noted: that is when the frame ended, even
    // when this thread takes the block later.
    TLineClock::time_point heardAt = TLineClock::now();
    if (Turn) {
        const TLineClock::time_point lastByte{TLineClock::duration(LastByte->load(std::memory_order_relaxed))};
        if (lastByte < heardAt && WholeFrameEnd(block) == block.size()) heardAt = lastByte;
    }
    const TRememberedAddresses addresses{Manager.LastShort, Manager.ShortAddress, Manager.LongAddress,
                                         Comm && Comm->FramesInPackets()};
    // Each frame of the block in turn; a failure to show one (a log file
    // gone) is reported as what it is, and the next is still handled. A reply
    // ends the exchange once every line of the block is shown.
    bool replied = false;
    for (const TBlockPiece& piece : SplitReceivedBlock(block, addresses)) {
        const std::span<const std::uint8_t> bytes = block.subspan(piece.Begin, piece.End - piece.Begin);
        const std::optional<THeardFrame> heard = Turn ? HeardFrameOf(bytes) : std::nullopt;
        if (Turn) HearPiece(bytes, heardAt);
        try {
            switch (piece.Kind) {
                case TPieceKind::Reply:
                    // A reply while the request still waits for its turn
                    // belongs to an earlier one: shown, it ends nothing.
                    if (!Pending) {
                        if (Timer) Timer->Disable();
                        replied = true;
                        Manager.LastReply = piece.Frame;
                    }
                    if (piece.OtherMaster)
                        Application->Print(regional::FormatLongTimeNow() +
                                               std::string(": Внимание: ответ несёт бит другого мастера"_ansi),
                                           true, true);
                    ForEachThenRaise(Manager.ObserverList(),
                                     [&](const TDataObserver* observer) { observer->ResponseReceived(piece.Frame); });
                    break;
                case TPieceKind::Burst:
                    // On a shared loop, a burst frame to the other master is
                    // its traffic: counted, not shown.
                    if (heard && RoleOfAddressByte(heard->AddressByte) != OwnRole()) {
                        ++OtherFrames;
                        break;
                    }
                    // The device's own message: the exchange in flight goes on.
                    ForEachThenRaise(Manager.ObserverList(), [&](const TDataObserver* observer) {
                        observer->BurstReceived(piece.Frame, piece.OtherMaster);
                    });
                    break;
                case TPieceKind::NotRecognised:
                    // On a shared loop a whole, sound frame of another station
                    // is counted; only what makes no frame is reported.
                    if (heard && heard->Sound) {
                        ++OtherFrames;
                        break;
                    }
                    ReportError(Exception(regional::FormatLongTimeNow() +
                                          std::string(": Поступившие данные не распознаны: "_ansi) +
                                          BytesToHex(bytes)));
                    break;
            }
        } catch (const std::exception& e) {
            ReportError(e);
        }
    }
    if (replied) EndExchange();
    if (Pending) TrySendPending();
}

void TDataThread::HearPiece(std::span<const std::uint8_t> Piece, TLineClock::time_point At) {
    if (const std::optional<THeardFrame> frame = HeardFrameOf(Piece))
        Turn->FrameHeard(frame->Delimiter, frame->AddressByte, At);
    else Turn->BytesHeard(At);
}

void TDataThread::HandleRequestHangup(TComm32* Sender) {
    if (Timer) Timer->Disable();
    // A request still waiting for its turn ends with the line.
    Pending.reset();
    if (TurnTimer) TurnTimer->Disable();
    // A link that knows why it ended says so before the hang-up line; the
    // reason goes with the port, so it is read first.
    const std::string reason = Sender ? Sender->HangupReason() : std::string();
    // A session that ends while no request waits ends nothing but itself.
    const bool idle = Manager.IsFinished();
    if (!reason.empty())
        ReportError(
            Exception(idle ? reason + std::string("; сеанс окончен, следующий запрос откроет новый"_ansi) : reason));
    // The line is gone (a modem unplugged): the port is closed, so that the
    // next request opens it afresh rather than writing to a dead handle.
    // Active stays true: a request has been made.
    if (Comm && Comm->IsOpen()) {
        Comm->ClosePort();
        HungUp = true;
    }
    if (idle && !reason.empty()) return;
    ShowThenEnd([](const TDataObserver* observer) { observer->RequestHangup(); });
}
