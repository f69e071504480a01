// kx_rust_library.rs - a message-client library in Rust, with Debian's rustc
// alone (no cargo, no crates), built against the C view of the contract:
//
//   rustc --edition 2021 --crate-type cdylib -C opt-level=2 -C panic=abort \
//         -o libKX_MsgClient.so examples/rust-library/kx_rust_library.rs
//
// The bindings below are written by hand from contract/uKX_MsgClientIntf_c.h:
// #[repr(C)] structs in the same order, extern "system" for KXC_CALL (stdcall
// on 32-bit Windows, the C convention elsewhere). panic=abort: a panic must
// never unwind into the program, which is C++.
//
// It behaves as examples/c-library does: one client for the life of the
// process, one reply to every registered listener for each request, delivered
// on a thread of its own; a request with bad input is dropped with a line on
// stderr, as Rust cannot throw a C++ exception.

// The bindings keep the C view's names and declare all of it, used here or not.
#![allow(non_snake_case, non_camel_case_types, dead_code)]

use std::ffi::c_void;
use std::sync::atomic::{AtomicI32, Ordering};
use std::sync::{Condvar, Mutex, MutexGuard, Once};
use std::thread::{self, ThreadId};
use std::time::{SystemTime, UNIX_EPOCH};

// ---------------------------------------------------------------------------
// Bindings: the C view, by hand

type TKXC_Result = i32;
const KXC_S_OK: TKXC_Result = 0;
const KXC_E_NOINTERFACE: TKXC_Result = 0x8000_4002_u32 as i32;

#[repr(C)]
#[derive(PartialEq, Eq)]
pub struct TKXC_GUID {
    D1: u32,
    D2: u16,
    D3: u16,
    D4: [u8; 8],
}

const KXC_IID_IINTERFACE: TKXC_GUID =
    TKXC_GUID { D1: 0x00000000, D2: 0x0000, D3: 0x0000, D4: [0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46] };
const KXC_IID_IKX_MSGLISTENER: TKXC_GUID =
    TKXC_GUID { D1: 0xCA5740D5, D2: 0xD584, D3: 0x434E, D4: [0x83, 0xA8, 0x88, 0x65, 0x71, 0xDB, 0x09, 0x17] };
const KXC_IID_IKX_MSGCLIENT: TKXC_GUID =
    TKXC_GUID { D1: 0x57F8EA36, D2: 0xB178, D3: 0x4BF8, D4: [0x9F, 0x1B, 0xC6, 0xB8, 0x0B, 0xA4, 0x17, 0xBD] };

#[repr(C)]
pub struct TKXC_StrRec {
    RefCount: AtomicI32, // the same layout as int32_t
    Length: i32,
}

#[repr(C)]
#[derive(Clone, Copy)]
pub struct TKXC_String {
    Rec: *mut TKXC_StrRec,
}

#[repr(C)]
pub struct TKXC_MsgHeader {
    FromServiceID: TKXC_String,
    FromClientID: TKXC_String,
    ToClientIDs: TKXC_String,
    ToServiceID: TKXC_String,
    SenderID: TKXC_String,
    TimeStamps: TKXC_String,
    Body: TKXC_String,
}

#[repr(C)]
pub struct TKXC_MsgLoginData {
    Database: TKXC_String,
    Username: TKXC_String,
    Password: TKXC_String,
}

type TKXC_MsgClientType = u8;
const KINDS: [&str; 6] = ["msgNone", "msgBroker", "msgClientList", "msgServiceList", "msgLogin", "msgUpdate"];

#[repr(C)]
pub struct IKXC_Interface {
    Vtbl: *const IKXC_InterfaceVtbl,
}
#[repr(C)]
pub struct IKXC_InterfaceVtbl {
    QueryInterface: unsafe extern "system" fn(*mut IKXC_Interface, *const TKXC_GUID, *mut *mut c_void) -> TKXC_Result,
    AddRef: unsafe extern "system" fn(*mut IKXC_Interface) -> i32,
    Release: unsafe extern "system" fn(*mut IKXC_Interface) -> i32,
}

#[repr(C)]
pub struct IKXC_MsgListener {
    Vtbl: *const IKXC_MsgListenerVtbl,
}
#[repr(C)]
pub struct IKXC_MsgListenerVtbl {
    QueryInterface:
        unsafe extern "system" fn(*mut IKXC_MsgListener, *const TKXC_GUID, *mut *mut c_void) -> TKXC_Result,
    AddRef: unsafe extern "system" fn(*mut IKXC_MsgListener) -> i32,
    Release: unsafe extern "system" fn(*mut IKXC_MsgListener) -> i32,
    DoOnMsg: unsafe extern "system" fn(*mut IKXC_MsgListener, *const TKXC_String),
}

#[repr(C)]
pub struct IKXC_MsgLogin {
    Vtbl: *const IKXC_MsgLoginVtbl,
}
#[repr(C)]
pub struct IKXC_MsgLoginVtbl {
    QueryInterface: unsafe extern "system" fn(*mut IKXC_MsgLogin, *const TKXC_GUID, *mut *mut c_void) -> TKXC_Result,
    AddRef: unsafe extern "system" fn(*mut IKXC_MsgLogin) -> i32,
    Release: unsafe extern "system" fn(*mut IKXC_MsgLogin) -> i32,
    Header: unsafe extern "system" fn(*mut IKXC_MsgLogin, *mut TKXC_MsgHeader),
    Data: unsafe extern "system" fn(*mut IKXC_MsgLogin, *mut TKXC_MsgLoginData),
}

#[repr(C)]
pub struct IKXC_MsgClient {
    Vtbl: *const IKXC_MsgClientVtbl,
}
#[repr(C)]
pub struct IKXC_MsgClientVtbl {
    QueryInterface: unsafe extern "system" fn(*mut IKXC_MsgClient, *const TKXC_GUID, *mut *mut c_void) -> TKXC_Result,
    AddRef: unsafe extern "system" fn(*mut IKXC_MsgClient) -> i32,
    Release: unsafe extern "system" fn(*mut IKXC_MsgClient) -> i32,
    RegisterListener: unsafe extern "system" fn(*mut IKXC_MsgClient, *mut IKXC_Interface),
    UnRegisterListener: unsafe extern "system" fn(*mut IKXC_MsgClient, *mut IKXC_Interface),
    DoRequestLogin: unsafe extern "system" fn(*mut IKXC_MsgClient, *const TKXC_String),
    DoRequestUpdate: unsafe extern "system" fn(*mut IKXC_MsgClient, *const TKXC_String, *const TKXC_String),
    DoRequestClientList: unsafe extern "system" fn(*mut IKXC_MsgClient, *const TKXC_String),
    DoRequestServiceList: unsafe extern "system" fn(*mut IKXC_MsgClient, *const TKXC_String),
    GetMsgType: unsafe extern "system" fn(*mut IKXC_MsgClient, *const TKXC_String, *mut TKXC_MsgHeader) -> TKXC_MsgClientType,
    GetLoginData: unsafe extern "system" fn(*mut IKXC_MsgClient, *mut IKXC_MsgLogin, *mut TKXC_MsgLoginData),
}

// What the C view's agreement test pins, pinned here too for what rustc can see.
const WORD: usize = std::mem::size_of::<usize>();
const _: () = assert!(std::mem::size_of::<TKXC_GUID>() == 16);
const _: () = assert!(std::mem::size_of::<TKXC_StrRec>() == 8);
const _: () = assert!(std::mem::size_of::<TKXC_String>() == WORD);
const _: () = assert!(std::mem::size_of::<TKXC_MsgHeader>() == 7 * WORD);
const _: () = assert!(std::mem::size_of::<TKXC_MsgLoginData>() == 3 * WORD);
const _: () = assert!(std::mem::size_of::<IKXC_MsgListenerVtbl>() == 4 * WORD);
const _: () = assert!(std::mem::size_of::<IKXC_MsgLoginVtbl>() == 5 * WORD);
const _: () = assert!(std::mem::size_of::<IKXC_MsgClientVtbl>() == 11 * WORD);

// The string helpers of the C view. Blocks come from the C allocator, so that
// either side may free them.
extern "C" {
    fn malloc(aSize: usize) -> *mut c_void;
    fn free(aBlock: *mut c_void);
}

const EMPTY: TKXC_String = TKXC_String { Rec: std::ptr::null_mut() };

/// A new string of aUnits; the empty string for none, or when memory ran out.
fn str_new(aUnits: &[u16]) -> TKXC_String {
    if aUnits.is_empty() || aUnits.len() > (i32::MAX as usize - 8) / 2 - 1 {
        return EMPTY;
    }
    unsafe {
        let rec = malloc(std::mem::size_of::<TKXC_StrRec>() + (aUnits.len() + 1) * 2) as *mut TKXC_StrRec;
        if rec.is_null() {
            return EMPTY;
        }
        rec.write(TKXC_StrRec { RefCount: AtomicI32::new(1), Length: aUnits.len() as i32 });
        let chars = rec.add(1) as *mut u16;
        std::ptr::copy_nonoverlapping(aUnits.as_ptr(), chars, aUnits.len());
        *chars.add(aUnits.len()) = 0;
        TKXC_String { Rec: rec }
    }
}

/// The string's code units, valid while a reference to it is held.
unsafe fn str_units<'a>(aText: TKXC_String) -> &'a [u16] {
    if aText.Rec.is_null() {
        return &[];
    }
    std::slice::from_raw_parts(aText.Rec.add(1) as *const u16, (*aText.Rec).Length as usize)
}

unsafe fn str_ref(aText: TKXC_String) -> TKXC_String {
    if !aText.Rec.is_null() {
        (*aText.Rec).RefCount.fetch_add(1, Ordering::AcqRel);
    }
    aText
}

unsafe fn str_release(aText: &mut TKXC_String) {
    let rec = std::mem::replace(aText, EMPTY).Rec;
    if !rec.is_null() && (*rec).RefCount.fetch_sub(1, Ordering::AcqRel) == 1 {
        free(rec as *mut c_void);
    }
}

/// *aTarget = aValue as C++ assignment does it: the old value is released.
unsafe fn str_assign(aTarget: *mut TKXC_String, aValue: TKXC_String) {
    let mut old = *aTarget;
    *aTarget = str_ref(aValue);
    str_release(&mut old);
}

// ---------------------------------------------------------------------------
// Listeners and requests, guarded by STATE

// A registration; lives until it is removed and no delivery is inside its listener.
struct TEntry {
    Id: u64,
    Key: *mut IKXC_Interface,         // the reference RegisterListener was given
    Listener: *mut IKXC_MsgListener,  // owned: from the key's QueryInterface
    Removed: bool,                    // unregistered: no new call begins
    Busy: bool,                       // the delivery thread is inside its DoOnMsg
    Claimed: bool,                    // an unregistering thread waits to free it
}

#[derive(Clone, Copy)]
enum TKind {
    Login,
    Update,
    ClientList,
    ServiceList,
}

struct TRequest {
    Kind: TKind,
    SenderID: TKXC_String,
    FileName: TKXC_String,
    Taken: SystemTime,
}

struct TState {
    Entries: Vec<TEntry>, // in order of registration, Ids ascending
    NextId: u64,
    Queue: Vec<TRequest>,
    Deliverer: Option<ThreadId>,
}
// The raw pointers in it are references handed to the library to keep; every
// thread may call them.
unsafe impl Send for TState {}

static STATE: Mutex<TState> = Mutex::new(TState { Entries: Vec::new(), NextId: 1, Queue: Vec::new(), Deliverer: None });
static QUEUED: Condvar = Condvar::new(); // a request was queued
static RETURNED: Condvar = Condvar::new(); // a delivery came back from a listener
static STARTED: Once = Once::new();

fn lock() -> MutexGuard<'static, TState> {
    STATE.lock().unwrap_or_else(|e| e.into_inner())
}

fn say(aWhat: &str) {
    eprintln!("kx_rust_library: {}", aWhat);
}

// ---------------------------------------------------------------------------
// Message texts

const SEPARATOR: u16 = 0x1D;
const SERVICE_ID: &str = "KX_RustLibrary";

fn add_entry(aText: &mut Vec<u16>, aName: &str, aValue: &[u16]) {
    if !aText.is_empty() {
        aText.push(SEPARATOR);
    }
    aText.extend(aName.encode_utf16());
    aText.push(u16::from(b'='));
    aText.extend_from_slice(aValue);
}

fn utf16(aText: &str) -> Vec<u16> {
    aText.encode_utf16().collect()
}

/// ISO 8601 in UTC with nine fractional digits.
fn format_time(aTime: SystemTime) -> String {
    let since = aTime.duration_since(UNIX_EPOCH).unwrap_or_default();
    let seconds = since.as_secs() as i64;
    let (days, rest) = (seconds.div_euclid(86400), seconds.rem_euclid(86400));
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    let z = days + 719468;
    let era = z.div_euclid(146097);
    let doe = z - era * 146097;
    let yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    let doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    let mp = (5 * doy + 2) / 153;
    let day = doy - (153 * mp + 2) / 5 + 1;
    let month = if mp < 10 { mp + 3 } else { mp - 9 };
    let year = yoe + era * 400 + if month <= 2 { 1 } else { 0 };
    format!(
        "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z",
        year,
        month,
        day,
        rest / 3600,
        rest / 60 % 60,
        rest % 60,
        since.subsec_nanos()
    )
}

unsafe fn build_reply(aRequest: &TRequest) -> TKXC_String {
    let (kind, body) = match aRequest.Kind {
        TKind::Login => ("msgLogin", "Logged in"),
        TKind::Update => ("msgUpdate", "No update source"),
        TKind::ClientList => ("msgClientList", "Clients: this one"),
        TKind::ServiceList => ("msgServiceList", "Services: KX_RustLibrary"),
    };
    let client_id = utf16(&format!("kx_rust_library-{}", std::process::id()));
    let stamps = format!("{};{}", format_time(aRequest.Taken), format_time(SystemTime::now()));
    let mut text = Vec::with_capacity(512);
    add_entry(&mut text, "MsgType", &utf16(kind));
    add_entry(&mut text, "SenderID", str_units(aRequest.SenderID));
    add_entry(&mut text, "FromServiceID", &utf16(SERVICE_ID));
    add_entry(&mut text, "FromClientID", &client_id);
    add_entry(&mut text, "ToClientIDs", &client_id);
    add_entry(&mut text, "ToServiceID", &utf16(SERVICE_ID));
    add_entry(&mut text, "TimeStamps", &utf16(&stamps));
    add_entry(&mut text, "Body", &utf16(body));
    add_entry(&mut text, "Status", &utf16("OK"));
    if let TKind::Update = aRequest.Kind {
        add_entry(&mut text, "File", str_units(aRequest.FileName));
    }
    add_entry(&mut text, "Library", &utf16("kx_rust_library"));
    let reply = str_new(&text);
    if reply.Rec.is_null() {
        say("out of memory: a reply was dropped");
    }
    reply
}

// ---------------------------------------------------------------------------
// Delivery: one thread of the library's own calls the listeners.
//
// Rule: a listener is called only while its entry is not Removed, with Busy
// set, both under STATE; whoever unregisters it waits until Busy is clear
// unless it is the delivery thread itself (inside that very DoOnMsg), in which
// case the delivery thread frees the entry once the call has come back.

unsafe fn deliver(aText: &TKXC_String) {
    let mut last = 0u64;
    let mut state = lock();
    loop {
        let index = match state.Entries.iter().position(|e| e.Id > last && !e.Removed) {
            Some(index) => index,
            None => break,
        };
        let entry = &mut state.Entries[index];
        entry.Busy = true;
        last = entry.Id;
        let listener = entry.Listener;
        drop(state);
        ((*(*listener).Vtbl).DoOnMsg)(listener, aText);
        state = lock();
        let index = state.Entries.iter().position(|e| e.Id == last).expect("a busy entry stays");
        state.Entries[index].Busy = false;
        RETURNED.notify_all();
        if state.Entries[index].Removed && !state.Entries[index].Claimed {
            // Unregistered from inside its own call, which released the listener.
            drop(state.Entries.remove(index));
        }
    }
}

fn delivery_thread() {
    loop {
        let requests = {
            let mut state = lock();
            while state.Queue.is_empty() {
                state = QUEUED.wait(state).unwrap_or_else(|e| e.into_inner());
            }
            std::mem::take(&mut state.Queue)
        };
        for mut request in requests {
            unsafe {
                let mut reply = build_reply(&request);
                if !reply.Rec.is_null() {
                    deliver(&reply);
                }
                str_release(&mut reply);
                str_release(&mut request.SenderID);
                str_release(&mut request.FileName);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The client's operations

/// Whether the text can be carried as a value: not empty, no U+001D, CR or LF.
fn carriable(aUnits: &[u16]) -> bool {
    !aUnits.is_empty() && !aUnits.iter().any(|&u| u == SEPARATOR || u == 13 || u == 10)
}

unsafe fn request(aKind: TKind, aCall: &str, aSenderID: *const TKXC_String, aFileName: Option<*const TKXC_String>) {
    let sender = if aSenderID.is_null() { EMPTY } else { *aSenderID };
    let file = match aFileName {
        Some(f) if !f.is_null() => *f,
        _ => EMPTY,
    };
    if !carriable(str_units(sender)) {
        say(&format!("{}: bad sender id (empty, or holding U+001D, CR or LF): the request is dropped", aCall));
        return;
    }
    if aFileName.is_some() && !carriable(str_units(file)) {
        say(&format!("{}: bad file name (empty, or holding U+001D, CR or LF): the request is dropped", aCall));
        return;
    }
    let request =
        TRequest { Kind: aKind, SenderID: str_ref(sender), FileName: str_ref(file), Taken: SystemTime::now() };
    lock().Queue.push(request);
    QUEUED.notify_one();
}

struct TClient {
    Intf: IKXC_MsgClient, // first, so that the client is its own reference
    RefCount: AtomicI32,  // counts, never deletes: the client lives as long as the process
}
unsafe impl Sync for TClient {}

static CLIENT_VTBL: IKXC_MsgClientVtbl = IKXC_MsgClientVtbl {
    QueryInterface: client_query_interface,
    AddRef: client_add_ref,
    Release: client_release,
    RegisterListener: client_register_listener,
    UnRegisterListener: client_unregister_listener,
    DoRequestLogin: client_do_request_login,
    DoRequestUpdate: client_do_request_update,
    DoRequestClientList: client_do_request_client_list,
    DoRequestServiceList: client_do_request_service_list,
    GetMsgType: client_get_msg_type,
    GetLoginData: client_get_login_data,
};
static CLIENT: TClient = TClient { Intf: IKXC_MsgClient { Vtbl: &CLIENT_VTBL }, RefCount: AtomicI32::new(1) };

unsafe extern "system" fn client_query_interface(
    aSelf: *mut IKXC_MsgClient, aIID: *const TKXC_GUID, aObj: *mut *mut c_void,
) -> TKXC_Result {
    if aObj.is_null() {
        return KXC_E_NOINTERFACE;
    }
    if !aIID.is_null() && (*aIID == KXC_IID_IINTERFACE || *aIID == KXC_IID_IKX_MSGCLIENT) {
        client_add_ref(aSelf);
        *aObj = aSelf as *mut c_void;
        return KXC_S_OK;
    }
    *aObj = std::ptr::null_mut();
    KXC_E_NOINTERFACE
}

unsafe extern "system" fn client_add_ref(_aSelf: *mut IKXC_MsgClient) -> i32 {
    CLIENT.RefCount.fetch_add(1, Ordering::AcqRel) + 1
}

unsafe extern "system" fn client_release(_aSelf: *mut IKXC_MsgClient) -> i32 {
    CLIENT.RefCount.fetch_sub(1, Ordering::AcqRel) - 1
}

unsafe extern "system" fn client_register_listener(_aSelf: *mut IKXC_MsgClient, aListener: *mut IKXC_Interface) {
    if aListener.is_null() {
        say("RegisterListener: no listener");
        return;
    }
    // Outside the lock: the listener's own code.
    let mut found: *mut c_void = std::ptr::null_mut();
    if ((*(*aListener).Vtbl).QueryInterface)(aListener, &KXC_IID_IKX_MSGLISTENER, &mut found) != KXC_S_OK
        || found.is_null()
    {
        say("RegisterListener: the object is no IKX_MsgListener");
        return;
    }
    let listener = found as *mut IKXC_MsgListener;
    let mut state = lock();
    if state.Entries.iter().any(|e| e.Key == aListener && !e.Removed) {
        drop(state); // registering twice is registering once
        ((*(*listener).Vtbl).Release)(listener);
        return;
    }
    let id = state.NextId;
    state.NextId += 1;
    state.Entries.push(TEntry { Id: id, Key: aListener, Listener: listener, Removed: false, Busy: false, Claimed: false });
}

unsafe extern "system" fn client_unregister_listener(_aSelf: *mut IKXC_MsgClient, aListener: *mut IKXC_Interface) {
    let mut state = lock();
    let index = match state.Entries.iter().position(|e| e.Key == aListener && !e.Removed) {
        Some(index) => index,
        None => return,
    };
    state.Entries[index].Removed = true; // from here on no new call begins
    if state.Entries[index].Busy && state.Deliverer == Some(thread::current().id()) {
        // Inside its own DoOnMsg: released now, before returning (after that the
        // listener may be gone); the delivery drops the entry when the call is back.
        let listener = state.Entries[index].Listener;
        drop(state);
        ((*(*listener).Vtbl).Release)(listener);
        return;
    }
    state.Entries[index].Claimed = true;
    let id = state.Entries[index].Id;
    while state.Entries.iter().any(|e| e.Id == id && e.Busy) {
        state = RETURNED.wait(state).unwrap_or_else(|e| e.into_inner());
    }
    let index = state.Entries.iter().position(|e| e.Id == id).expect("a claimed entry stays");
    let done = state.Entries.remove(index);
    drop(state);
    ((*(*done.Listener).Vtbl).Release)(done.Listener);
}

unsafe extern "system" fn client_do_request_login(_aSelf: *mut IKXC_MsgClient, aSenderID: *const TKXC_String) {
    request(TKind::Login, "DoRequestLogin", aSenderID, None);
}

unsafe extern "system" fn client_do_request_update(
    _aSelf: *mut IKXC_MsgClient, aFileName: *const TKXC_String, aSenderID: *const TKXC_String,
) {
    // The checker's own tests build this mutant (tests/check/mutants.txt):
    // a fixed buffer of MAX_PATH characters, and a panic beyond it.
    #[cfg(kx_mutant = "panic_long_path")]
    if !aFileName.is_null() && str_units(*aFileName).len() > 260 {
        panic!("DoRequestUpdate: a path of {} characters does not fit MAX_PATH", str_units(*aFileName).len());
    }
    request(TKind::Update, "DoRequestUpdate", aSenderID, Some(aFileName));
}

unsafe extern "system" fn client_do_request_client_list(_aSelf: *mut IKXC_MsgClient, aSenderID: *const TKXC_String) {
    request(TKind::ClientList, "DoRequestClientList", aSenderID, None);
}

unsafe extern "system" fn client_do_request_service_list(_aSelf: *mut IKXC_MsgClient, aSenderID: *const TKXC_String) {
    request(TKind::ServiceList, "DoRequestServiceList", aSenderID, None);
}

fn same_name(aUnits: &[u16], aAscii: &str) -> bool {
    aUnits.len() == aAscii.len()
        && aUnits.iter().zip(aAscii.bytes()).all(|(&u, b)| u < 128 && (u as u8).eq_ignore_ascii_case(&b))
}

unsafe extern "system" fn client_get_msg_type(
    _aSelf: *mut IKXC_MsgClient, aMsgText: *const TKXC_String, aHeader: *mut TKXC_MsgHeader,
) -> TKXC_MsgClientType {
    const FIELDS: [&str; 7] = ["FromServiceID", "FromClientID", "ToClientIDs", "ToServiceID", "SenderID", "TimeStamps", "Body"];
    let text = if aMsgText.is_null() { &[][..] } else { str_units(*aMsgText) };
    let mut values: [Option<&[u16]>; 7] = [None; 7];
    let mut kind: Option<TKXC_MsgClientType> = None;
    // Entries name=value between U+001D; the first entry of a name counts.
    for entry in text.split(|&u| u == SEPARATOR) {
        let equals = match entry.iter().position(|&u| u == u16::from(b'=')) {
            Some(equals) => equals,
            None => continue,
        };
        let (name, value) = (&entry[..equals], &entry[equals + 1..]);
        if kind.is_none() && same_name(name, "MsgType") {
            kind = Some(KINDS.iter().position(|k| same_name(value, k)).unwrap_or(0) as TKXC_MsgClientType);
        }
        for (slot, field) in values.iter_mut().zip(FIELDS) {
            if slot.is_none() && same_name(name, field) {
                *slot = Some(value);
            }
        }
    }
    // The record is the caller's: every field is assigned, as C++ assignment would.
    let h = &mut *aHeader;
    let targets: [*mut TKXC_String; 7] = [
        &mut h.FromServiceID,
        &mut h.FromClientID,
        &mut h.ToClientIDs,
        &mut h.ToServiceID,
        &mut h.SenderID,
        &mut h.TimeStamps,
        &mut h.Body,
    ];
    for (target, value) in targets.into_iter().zip(values) {
        let mut fresh = str_new(value.unwrap_or(&[]));
        str_assign(target, fresh);
        str_release(&mut fresh);
    }
    kind.unwrap_or(0)
}

unsafe extern "system" fn client_get_login_data(
    _aSelf: *mut IKXC_MsgClient, aMsg: *mut IKXC_MsgLogin, aResult: *mut TKXC_MsgLoginData,
) {
    if aMsg.is_null() {
        say("GetLoginData: no message");
        return;
    }
    ((*(*aMsg).Vtbl).Data)(aMsg, aResult);
}

/// The entry function: a reference to the process-wide client, owned by the caller.
#[no_mangle]
pub extern "system" fn KX_MsgClientIntf() -> *mut IKXC_MsgClient {
    STARTED.call_once(|| {
        // Rust cannot throw into C++ either: without its delivery thread the
        // library cannot keep its promises, so it says why and ends the process.
        let thread = thread::Builder::new().name("kx-delivery".into()).spawn(delivery_thread);
        match thread {
            Ok(handle) => lock().Deliverer = Some(handle.thread().id()),
            Err(e) => {
                say(&format!("cannot start the delivery thread: {}", e));
                std::process::abort();
            }
        }
    });
    let client = &CLIENT.Intf as *const IKXC_MsgClient as *mut IKXC_MsgClient;
    unsafe { client_add_ref(client) };
    client
}
