/* kx_c_library.c - a message-client library in C99 alone, built against
 * contract/uKX_MsgClientIntf_c.h and linked with no C++ run-time:
 *
 *   gcc -x c -std=c99 -pedantic -Wall -Wextra -O2 -fPIC -fvisibility=hidden -pthread \
 *       -DKX_MSGCLIENT_BUILD -I contract -shared -Wl,--no-undefined \
 *       -o libKX_MsgClient.so examples/c-library/kx_c_library.c
 *
 * It keeps one client for the life of the process and answers every request
 * with one message to every registered listener, delivered on a thread of its
 * own. A request with bad input is dropped with a line on stderr, as C cannot
 * throw (see the head of the C header).
 *
 * Every reply is one message text, entries separated by U+001D: MsgType,
 * SenderID, FromServiceID, FromClientID, ToClientIDs, ToServiceID, TimeStamps
 * (when the request was taken; when the reply was handed on), Body, Status,
 * and File for an update. Library=kx_c_library names this library, so that a
 * test can tell that it talked to this one.
 *
 * KX_MUTANT_<NAME>, defined only by the checker's own tests
 * (tests/check/mutants.txt), builds this library with one fault that breaks
 * one rule of docs/contract-promises.md, or (KX_VARIANT_<NAME>) with a choice
 * that keeps every promise. A real build defines neither. */

#define _POSIX_C_SOURCE 200809L /* pthreads, clock_gettime, gmtime_r */

#include "uKX_MsgClientIntf_c.h"

#include <pthread.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

/* -------------------------------------------------------------------------
 * Listeners, the queue of replies to deliver, and the one client. */

/* A registration. The node lives until it is removed and no delivery is
 * inside its listener. */
typedef struct TListenerNode
{
    struct TListenerNode *Next;
    IKXC_Interface *Key;        /* the reference RegisterListener was given */
    IKXC_MsgListener *Listener; /* owned: from the key's QueryInterface */
    int Removed;                /* unregistered: no new call begins */
    int Busy;                   /* the delivery thread is inside its DoOnMsg */
    int Claimed;                /* an unregistering thread waits to free it */
} TListenerNode;

enum TRequestKind { rkLogin, rkUpdate, rkClientList, rkServiceList };

/* A request taken and not yet answered. */
typedef struct TRequest
{
    struct TRequest *Next;
    enum TRequestKind Kind;
    TKXC_String SenderID;
    TKXC_String FileName; /* updates only */
    struct timespec Taken;
} TRequest;

typedef struct TClient
{
    IKXC_MsgClient Intf; /* first, so that the client is its own reference */
    int32_t RefCount;    /* atomic; counts, never deletes: the client lives as long as the process */

    /* Guarded by Lock: the registry, the queue and the delivery thread's identity. */
    pthread_mutex_t Lock;
    pthread_cond_t Queued;   /* a request was queued */
    pthread_cond_t Returned; /* a delivery came back from a listener */
    TListenerNode *Listeners;
    TRequest *Head;
    TRequest *Tail;
    pthread_t Deliverer;
} TClient;

static TClient Client = {
    {NULL}, 1, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, NULL, NULL, NULL, 0};
static pthread_once_t Started = PTHREAD_ONCE_INIT;

static const char KLibrary[] = "kx_c_library";
static const char KServiceID[] = "KX_CLibrary";

static void Say(const char *aWhat)
{
    fprintf(stderr, "%s: %s\n", KLibrary, aWhat);
}

/* -------------------------------------------------------------------------
 * Message texts, built in UTF-16 */

typedef struct TText
{
    uint16_t *Chars;
    size_t Length;
    size_t Capacity;
    int Failed; /* memory ran out: the text is dropped */
} TText;

static void AddUnits(TText *aText, const uint16_t *aUnits, size_t aCount)
{
    if (aText->Failed)
        return;
    if (aText->Length + aCount > aText->Capacity) {
        size_t capacity = aText->Capacity ? aText->Capacity * 2 : 256;
        uint16_t *grown;
        while (capacity < aText->Length + aCount)
            capacity *= 2;
        grown = (uint16_t *)realloc(aText->Chars, capacity * sizeof(uint16_t));
        if (!grown) {
            aText->Failed = 1;
            return;
        }
        aText->Chars = grown;
        aText->Capacity = capacity;
    }
    memcpy(aText->Chars + aText->Length, aUnits, aCount * sizeof(uint16_t));
    aText->Length += aCount;
}

static void AddAscii(TText *aText, const char *aAscii)
{
    while (*aAscii) {
        const uint16_t unit = (uint16_t)(unsigned char)*aAscii++;
        AddUnits(aText, &unit, 1);
    }
}

/* One entry "name=value", after a separator unless it is the first. */
static void AddEntry(TText *aText, const char *aName, const char *aAsciiValue, TKXC_String aValue)
{
    static const uint16_t separator = 0x1D;
    if (aText->Length > 0)
        AddUnits(aText, &separator, 1);
    AddAscii(aText, aName);
    AddAscii(aText, "=");
    if (aAsciiValue)
        AddAscii(aText, aAsciiValue);
    else
        AddUnits(aText, kxc_str_chars(aValue), kxc_str_length(aValue));
}

static void FormatTime(const struct timespec *aTime, char *aBuffer, size_t aSize)
{
    struct tm utc;
    gmtime_r(&aTime->tv_sec, &utc);
    snprintf(aBuffer, aSize, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
             utc.tm_hour, utc.tm_min, utc.tm_sec, (long)aTime->tv_nsec);
}

#if defined(KX_MUTANT_UPDATE_ERROR_LF)
/* Whether an ASCII path names a file; any other is taken for missing. */
static int FileExists(TKXC_String aPath)
{
    char path[4096];
    const uint16_t *units = kxc_str_chars(aPath);
    size_t i, length = kxc_str_length(aPath);
    if (length >= sizeof path)
        return 0;
    for (i = 0; i < length; ++i) {
        if (units[i] >= 0x80)
            return 0;
        path[i] = (char)units[i];
    }
    path[length] = '\0';
    return access(path, F_OK) == 0;
}
#endif

/* The reply to aRequest; the empty string when memory ran out. */
static TKXC_String BuildReply(const TRequest *aRequest)
{
    static const char *const kinds[] = {"msgLogin", "msgUpdate", "msgClientList", "msgServiceList"};
#if defined(KX_MUTANT_LIST_CR)
    static const char *const bodies[] = {"Logged in", "No update source", "Clients:\rthis one", "Services: KX_CLibrary"};
#else
    static const char *const bodies[] = {"Logged in", "No update source", "Clients: this one", "Services: KX_CLibrary"};
#endif
    TKXC_String none = kxc_str_empty();
    TKXC_String result = kxc_str_empty();
    TText text = {NULL, 0, 0, 0};
    struct timespec sent;
    char clientID[48];
    char stamps[200];
    char taken[96];
    char handed[96];

    clock_gettime(CLOCK_REALTIME, &sent);
    FormatTime(&aRequest->Taken, taken, sizeof taken);
    FormatTime(&sent, handed, sizeof handed);
    snprintf(stamps, sizeof stamps, "%s;%s", taken, handed);
    snprintf(clientID, sizeof clientID, "%s-%ld", KLibrary, (long)getpid());

#if defined(KX_MUTANT_WRONG_MSG_TYPE)
    AddEntry(&text, "MsgType", kinds[rkLogin], none); /* every reply called a login */
#elif defined(KX_MUTANT_NO_MSG_TYPE)
    (void)kinds;
#else
    AddEntry(&text, "MsgType", kinds[aRequest->Kind], none);
#endif
    AddEntry(&text, "SenderID", NULL, aRequest->SenderID);
    AddEntry(&text, "FromServiceID", KServiceID, none);
    AddEntry(&text, "FromClientID", clientID, none);
    AddEntry(&text, "ToClientIDs", clientID, none);
    AddEntry(&text, "ToServiceID", KServiceID, none);
    AddEntry(&text, "TimeStamps", stamps, none);
    AddEntry(&text, "Body", bodies[aRequest->Kind], none);
    AddEntry(&text, "Status", "OK", none);
#if defined(KX_MUTANT_UPDATE_ERROR_LF)
    if (aRequest->Kind == rkUpdate && !FileExists(aRequest->FileName))
        AddEntry(&text, "Error", "cannot open the file:\nNo such file or directory", none);
#endif
    if (aRequest->Kind == rkUpdate)
        AddEntry(&text, "File", NULL, aRequest->FileName);
    AddEntry(&text, "Library", KLibrary, none);
    if (text.Failed || kxc_str_new(&result, text.Chars, text.Length) != 0)
        Say("out of memory: a reply was dropped");
    free(text.Chars);
    return result;
}

/* -------------------------------------------------------------------------
 * Delivery: one thread of the library's own calls the listeners.
 *
 * Rule: a listener is called only while its node is not Removed, and with Busy
 * set, both under Lock; whoever unregisters it waits until Busy is clear
 * unless it is the delivery thread itself (inside that very DoOnMsg), in which
 * case the delivery thread frees the node once the call has come back. Either
 * way the listener is released before UnRegisterListener returns: after that,
 * the listener may be gone. */

/* Takes aNode out of the list; under Lock. */
static void Unlink(TListenerNode *aNode)
{
    TListenerNode **link = &Client.Listeners;
    while (*link && *link != aNode)
        link = &(*link)->Next;
    if (*link)
        *link = aNode->Next;
}

/* Releases a node's listener, unless that was done, and frees it; outside
 * Lock (foreign code). */
static void FreeNode(TListenerNode *aNode)
{
    if (aNode) {
        if (aNode->Listener)
            aNode->Listener->Vtbl->Release(aNode->Listener);
        free(aNode);
    }
}

static void Deliver(const TKXC_String *aText)
{
    TListenerNode *node;
    pthread_mutex_lock(&Client.Lock);
    node = Client.Listeners;
    while (node) {
        TListenerNode *next;
        TListenerNode *done = NULL;
        if (node->Removed) {
            node = node->Next;
            continue;
        }
        node->Busy = 1;
        pthread_mutex_unlock(&Client.Lock);
        node->Listener->Vtbl->DoOnMsg(node->Listener, aText);
        pthread_mutex_lock(&Client.Lock);
        node->Busy = 0;
        pthread_cond_broadcast(&Client.Returned);
        next = node->Next;
        if (node->Removed && !node->Claimed) { /* unregistered from inside its own call */
            Unlink(node);
            done = node;
        }
        if (done) {
            pthread_mutex_unlock(&Client.Lock);
            FreeNode(done);
            pthread_mutex_lock(&Client.Lock);
        }
        node = next;
    }
    pthread_mutex_unlock(&Client.Lock);
}

static void *DeliveryThread(void *aUnused)
{
    (void)aUnused;
    for (;;) {
        TRequest *request;
        TKXC_String text;
        pthread_mutex_lock(&Client.Lock);
        while (!Client.Head)
            pthread_cond_wait(&Client.Queued, &Client.Lock);
        request = Client.Head;
        Client.Head = request->Next;
        if (!Client.Head)
            Client.Tail = NULL;
        pthread_mutex_unlock(&Client.Lock);

        text = BuildReply(request);
        if (text.Rec)
            Deliver(&text);
        kxc_str_release(&text);
        kxc_str_release(&request->SenderID);
        kxc_str_release(&request->FileName);
        free(request);
    }
    return NULL;
}

/* -------------------------------------------------------------------------
 * The client's operations */

/* Whether aText can be carried as a value: not empty, no U+001D, CR or LF. */
static int Carriable(const TKXC_String *aText)
{
    const uint16_t *p = kxc_str_chars(*aText);
    const uint16_t *end = p + kxc_str_length(*aText);
    if (p == end)
        return 0;
    for (; p < end; ++p) {
        if (*p == 0x1D || *p == '\r' || *p == '\n')
            return 0;
    }
    return 1;
}

static void Request(enum TRequestKind aKind, const char *aCall, const TKXC_String *aSenderID,
                    const TKXC_String *aFileName)
{
    TRequest *request;
    char why[160];
    if (!Carriable(aSenderID) || (aFileName && !Carriable(aFileName))) {
        snprintf(why, sizeof why, "%s: bad %s (empty, or holding U+001D, CR or LF): the request is dropped", aCall,
                 Carriable(aSenderID) ? "file name" : "sender id");
        Say(why);
        return;
    }
    request = (TRequest *)calloc(1, sizeof *request);
    if (!request) {
        snprintf(why, sizeof why, "%s: out of memory: the request is dropped", aCall);
        Say(why);
        return;
    }
    request->Kind = aKind;
    request->SenderID = kxc_str_ref(*aSenderID);
    request->FileName = aFileName ? kxc_str_ref(*aFileName) : kxc_str_empty();
    clock_gettime(CLOCK_REALTIME, &request->Taken);

    pthread_mutex_lock(&Client.Lock);
    if (Client.Tail)
        Client.Tail->Next = request;
    else
        Client.Head = request;
    Client.Tail = request;
    pthread_cond_signal(&Client.Queued);
    pthread_mutex_unlock(&Client.Lock);
}

static TKXC_Result KXC_CALL ClientQueryInterface(IKXC_MsgClient *aSelf, const TKXC_GUID *aIID, void **aObj)
{
    if (!aObj)
        return KXC_E_NOINTERFACE;
    if (aIID && (kxc_guid_equal(aIID, &KXC_IID_IInterface) || kxc_guid_equal(aIID, &KXC_IID_IKX_MsgClient))) {
        aSelf->Vtbl->AddRef(aSelf);
        *aObj = aSelf;
        return KXC_S_OK;
    }
    *aObj = NULL;
    return KXC_E_NOINTERFACE;
}

static int32_t KXC_CALL ClientAddRef(IKXC_MsgClient *aSelf)
{
    (void)aSelf;
#if defined(KX_VARIANT_RELEASE_NOOP)
    return -1; /* the client is not governed by references */
#else
    return kxc_atomic_add(&Client.RefCount, 1);
#endif
}

static int32_t KXC_CALL ClientRelease(IKXC_MsgClient *aSelf)
{
    (void)aSelf;
#if defined(KX_VARIANT_RELEASE_NOOP)
    return -1;
#else
    return kxc_atomic_add(&Client.RefCount, -1);
#endif
}

static void KXC_CALL ClientRegisterListener(IKXC_MsgClient *aSelf, IKXC_Interface *aListener)
{
    void *found = NULL;
    TListenerNode *node;
    TListenerNode *same;
    (void)aSelf;
    if (!aListener) {
        Say("RegisterListener: no listener");
        return;
    }
    /* Outside the lock: the listener's own code. */
    if (aListener->Vtbl->QueryInterface(aListener, &KXC_IID_IKX_MsgListener, &found) != KXC_S_OK || !found) {
        Say("RegisterListener: the object is no IKX_MsgListener");
        return;
    }
    node = (TListenerNode *)calloc(1, sizeof *node);
    if (!node) {
        Say("RegisterListener: out of memory");
        ((IKXC_MsgListener *)found)->Vtbl->Release((IKXC_MsgListener *)found);
        return;
    }
    node->Key = aListener;
    node->Listener = (IKXC_MsgListener *)found;

    pthread_mutex_lock(&Client.Lock);
    for (same = Client.Listeners; same && (same->Key != aListener || same->Removed); same = same->Next)
        ;
    if (!same) { /* registering twice is registering once */
        TListenerNode **link = &Client.Listeners;
        while (*link)
            link = &(*link)->Next;
        *link = node;
        node = NULL;
    }
    pthread_mutex_unlock(&Client.Lock);
    FreeNode(node);
}

#if defined(KX_MUTANT_LATE_RELEASE)
static void *ReleaseLater(void *aNode)
{
    const struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, NULL);
    FreeNode((TListenerNode *)aNode);
    return NULL;
}
#endif

static void KXC_CALL ClientUnRegisterListener(IKXC_MsgClient *aSelf, IKXC_Interface *aListener)
{
    TListenerNode *node;
    IKXC_MsgListener *inside = NULL;
    (void)aSelf;
    pthread_mutex_lock(&Client.Lock);
    for (node = Client.Listeners; node && (node->Key != aListener || node->Removed); node = node->Next)
        ;
    if (node) {
        node->Removed = 1; /* from here on no new call begins */
        if (node->Busy && pthread_equal(pthread_self(), Client.Deliverer)) {
            /* Inside its own DoOnMsg: released now, the node freed by the
             * delivery when the call is back. */
#if !defined(KX_MUTANT_SELF_RELEASE_LATE)
            inside = node->Listener;
            node->Listener = NULL;
#endif
            node = NULL;
#if defined(KX_VARIANT_NO_WAIT)
        } else if (node->Busy) {
            /* Returns at once: the delivery frees the node when the call is
             * back, and the listener is never released (it may be gone by then). */
            node->Listener = NULL;
            node = NULL;
#endif
        } else {
            node->Claimed = 1;
            while (node->Busy)
                pthread_cond_wait(&Client.Returned, &Client.Lock);
            Unlink(node);
        }
    }
    pthread_mutex_unlock(&Client.Lock);
    if (inside)
        inside->Vtbl->Release(inside);
#if defined(KX_MUTANT_LATE_RELEASE)
    if (node) { /* released 20 ms later, on a thread of its own */
        pthread_t later;
        if (pthread_create(&later, NULL, ReleaseLater, node) == 0) {
            pthread_detach(later);
            return;
        }
    }
#endif
    FreeNode(node);
}

static void KXC_CALL ClientDoRequestLogin(IKXC_MsgClient *aSelf, const TKXC_String *aSenderID)
{
    (void)aSelf;
    Request(rkLogin, "DoRequestLogin", aSenderID, NULL);
}

static void KXC_CALL ClientDoRequestUpdate(IKXC_MsgClient *aSelf, const TKXC_String *aFileName,
                                           const TKXC_String *aSenderID)
{
    (void)aSelf;
    Request(rkUpdate, "DoRequestUpdate", aSenderID, aFileName);
}

static void KXC_CALL ClientDoRequestClientList(IKXC_MsgClient *aSelf, const TKXC_String *aSenderID)
{
    (void)aSelf;
    Request(rkClientList, "DoRequestClientList", aSenderID, NULL);
}

static void KXC_CALL ClientDoRequestServiceList(IKXC_MsgClient *aSelf, const TKXC_String *aSenderID)
{
    (void)aSelf;
    Request(rkServiceList, "DoRequestServiceList", aSenderID, NULL);
}

/* Whether units [aBegin, aEnd) spell aAscii, ignoring the case of ASCII letters. */
static int SameName(const uint16_t *aBegin, const uint16_t *aEnd, const char *aAscii)
{
    for (; aBegin < aEnd && *aAscii; ++aBegin, ++aAscii) {
        uint16_t a = *aBegin;
        char b = *aAscii;
        if (a >= 'A' && a <= 'Z')
            a = (uint16_t)(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = (char)(b - 'A' + 'a');
        if (a != (uint16_t)(unsigned char)b)
            return 0;
    }
    return aBegin == aEnd && !*aAscii;
}

static TKXC_MsgClientType KXC_CALL ClientGetMsgType(IKXC_MsgClient *aSelf, const TKXC_String *aMsgText,
                                                    TKXC_MsgHeader *aHeader)
{
    static const char *const fields[] = {"FromServiceID", "FromClientID", "ToClientIDs", "ToServiceID",
                                         "SenderID",      "TimeStamps",   "Body"};
    static const char *const kinds[] = {"msgNone",        "msgBroker", "msgClientList",
                                        "msgServiceList", "msgLogin",  "msgUpdate"};
    TKXC_String *const targets[] = {&aHeader->FromServiceID, &aHeader->FromClientID, &aHeader->ToClientIDs,
                                    &aHeader->ToServiceID,   &aHeader->SenderID,     &aHeader->TimeStamps,
                                    &aHeader->Body};
    TKXC_String values[7];
    int seenKind = 0;
    TKXC_MsgClientType kind = KXC_msgNone;
    const uint16_t *p = kxc_str_chars(*aMsgText);
    const uint16_t *end = p + kxc_str_length(*aMsgText);
    size_t i;
    (void)aSelf;
    for (i = 0; i < 7; ++i)
        values[i] = kxc_str_empty();
    /* Entries name=value between U+001D; the first entry of a name counts. */
    while (p < end) {
        const uint16_t *entry = p;
        const uint16_t *equals = NULL;
        while (p < end && *p != 0x1D) {
            if (!equals && *p == '=')
                equals = p;
            ++p;
        }
        if (equals) {
            const uint16_t *value = equals + 1;
            if (!seenKind && SameName(entry, equals, "MsgType")) {
                seenKind = 1;
                for (i = 0; i < 6; ++i) {
                    if (SameName(value, p, kinds[i]))
                        kind = (TKXC_MsgClientType)i;
                }
            }
            for (i = 0; i < 7; ++i) {
                if (!values[i].Rec && SameName(entry, equals, fields[i]))
                    kxc_str_new(&values[i], value, (size_t)(p - value)); /* out of memory leaves it empty */
            }
        }
        if (p < end)
            ++p; /* the separator */
    }
    /* The record is the caller's: every field is assigned, as C++ assignment would. */
    for (i = 0; i < 7; ++i) {
        kxc_str_assign(targets[i], values[i]);
        kxc_str_release(&values[i]);
    }
    return kind;
}

static void KXC_CALL ClientGetLoginData(IKXC_MsgClient *aSelf, IKXC_MsgLogin *aMsg, TKXC_MsgLoginData *aResult)
{
    (void)aSelf;
    if (!aMsg) {
        Say("GetLoginData: no message");
        return;
    }
    aMsg->Vtbl->Data(aMsg, aResult);
}

static const IKXC_MsgClientVtbl ClientVtbl = {
    ClientQueryInterface,       ClientAddRef,         ClientRelease,         ClientRegisterListener,
    ClientUnRegisterListener,   ClientDoRequestLogin, ClientDoRequestUpdate, ClientDoRequestClientList,
    ClientDoRequestServiceList, ClientGetMsgType,     ClientGetLoginData,
};

#if defined(KX_MUTANT_ATEXIT_ABORT)
static void AtExit(void)
{
    Say("at exit: the delivery thread is still running");
    abort();
}
#elif defined(KX_MUTANT_EXIT_HANG)
static void AtExit(void)
{
    /* Waits for the delivery thread to say it stopped, which it never does. */
    pthread_mutex_lock(&Client.Lock);
    for (;;)
        pthread_cond_wait(&Client.Returned, &Client.Lock);
}
#endif

static void Start(void)
{
    pthread_attr_t attributes;
    pthread_t thread;
    Client.Intf.Vtbl = &ClientVtbl;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    /* C cannot throw: without its delivery thread the library cannot keep its
     * promises, so it says why and ends the process. */
    if (pthread_create(&thread, &attributes, DeliveryThread, NULL) != 0) {
        Say("cannot start the delivery thread");
        abort();
    }
    pthread_attr_destroy(&attributes);
#if defined(KX_MUTANT_ATEXIT_ABORT) || defined(KX_MUTANT_EXIT_HANG)
    atexit(AtExit);
#endif
    pthread_mutex_lock(&Client.Lock);
    Client.Deliverer = thread;
    pthread_mutex_unlock(&Client.Lock);
}

KXC_API IKXC_MsgClient *KXC_CALL KX_MsgClientIntf(void)
{
    pthread_once(&Started, Start);
    Client.Intf.Vtbl->AddRef(&Client.Intf);
    return &Client.Intf;
}
