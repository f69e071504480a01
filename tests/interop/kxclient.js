'use strict';
// A KX client over NATS: one per process, one reply subscription, a table of
// pending requests found by the token in their reply subject.
//
// Rule: each request is waiting, answered or expired. A waiting request goes
// out again at 1.5, 4.5, 10.5, 16.5 ... s (each wait counted from the send
// before, doubling from 1.5 s up to 6 s), with the same payload and reply
// subject, until its deadline; a reply on its token answers it. Every message on the reply subscription but the server's 503
// status reaches the listeners, with the receipt stamp appended.

const fs = require('fs');
const crypto = require('crypto');
const { connect } = require('nats');
const wire = require('./kxwire');

// Tunables, in one place.
const TUNING = {
    firstResendMs: 1500,
    maxResendMs: 6000,
    deadlineMs: 10000,
    presenceMs: 1000,
    tickMs: 50,
};

// Examines a file as the requester: its facts, or why there are none.
async function examineFile(path) {
    let fh;
    try {
        fh = await fs.promises.open(path, 'r');
        const st = await fh.stat({ bigint: true });
        if (!st.isFile()) return { status: 'Unreadable', error: 'not a regular file' };
        const bytes = await fh.readFile();
        return {
            size: bytes.length,
            modified: wire.stampOfMicros(st.mtimeNs / 1000n),
            sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
        };
    } catch (e) {
        // Missing, or a part of the path on the way is no folder.
        if (e.code === 'ENOENT' || e.code === 'ENOTDIR') return { status: 'NotFound', error: 'No such file or directory' };
        if (e.code === 'EISDIR') return { status: 'Unreadable', error: 'is a folder' };
        return { status: 'Unreadable', error: String(e.message).replace(/[\x1d\r\n]/g, ' ') };
    } finally {
        if (fh) await fh.close();
    }
}

// Appends the receipt stamp to the first TimeStamps entry of a reply text,
// changing nothing else.
function withReceipt(text, stamp) {
    const re = /[^\x1d\r\n]*/g;
    let m;
    while ((m = re.exec(text)) !== null) {
        const entry = m[0];
        const eq = entry.indexOf('=');
        if (eq >= 0 && wire.sameWord(entry.slice(0, eq), 'TimeStamps')) {
            const end = m.index + entry.length;
            return text.slice(0, end) + ';' + stamp + text.slice(end);
        }
        if (re.lastIndex === m.index) re.lastIndex++;
    }
    return text;
}

class TKxClient {
    // Guarded by the one JavaScript thread: every field below.
    constructor(nc, options) {
        this.FConnection = nc;
        this.FUser = options.user || '';
        this.FDeadlineMs = options.deadlineMs || TUNING.deadlineMs;
        this.clientId = options.clientId || wire.newClientId();
        this.FReplyPrefix = wire.replyPrefix(this.clientId, this.FUser);
        this.FNextToken = 0;
        this.FPending = new Map(); // token -> request
        this.FListeners = new Set();
        this.FEpoch = 0; // counts connections made; a request remembers the one it went out on
        this.FConnected = true;
        this.FClosed = false;
        this.notes = []; // what a user would be told (deadlines passed)
        this.sends = 0; // every publish of a request, first or again
    }

    static async connect(options) {
        const nc = await connect({
            servers: options.servers,
            user: options.user,
            pass: options.pass,
            name: 'kx-interop-client',
            maxReconnectAttempts: -1,
            reconnectTimeWait: 100,
        });
        const client = new TKxClient(nc, options);
        client.start();
        await nc.flush();
        return client;
    }

    start() {
        this.FSub = this.FConnection.subscribe(this.FReplyPrefix + '.*', {
            callback: (err, msg) => {
                if (!err) this.handleReply(msg);
            },
        });
        this.announce('alive');
        this.FPresence = setInterval(() => this.announce('alive'), TUNING.presenceMs);
        this.FTicker = setInterval(() => this.tick(), TUNING.tickMs);
        this.watchStatus();
    }

    async watchStatus() {
        for await (const s of this.FConnection.status()) {
            if (s.type === 'disconnect') this.FConnected = false;
            if (s.type === 'reconnect') {
                this.FConnected = true;
                this.FEpoch++;
                // Sent over the lost connection and unanswered: again, at once.
                for (const r of this.FPending.values()) if (r.epoch < this.FEpoch && r.sentConnected) this.send(r);
            }
        }
    }

    onMessage(listener) {
        this.FListeners.add(listener);
        return () => this.FListeners.delete(listener);
    }

    announce(state) {
        this.FConnection.publish(
            wire.SUBJECT.presenceClient,
            wire.writePayload([
                ['Protocol', wire.PROTOCOL],
                ['FromClientID', this.clientId],
                ['State', state],
            ])
        );
    }

    handleReply(msg) {
        const token = msg.subject.slice(msg.subject.lastIndexOf('.') + 1);
        if (msg.data.length === 0 && msg.headers && msg.headers.code === 503) {
            const r = this.FPending.get(token);
            if (r) r.noResponders = true;
            return;
        }
        const text = withReceipt(wire.decodeUtf8(msg.data), wire.stampNow());
        for (const l of this.FListeners) l(text, msg.subject);
        const r = this.FPending.get(token);
        if (r) {
            this.FPending.delete(token);
            r.resolve({ text, payload: new wire.TPayload(text), token, sends: r.sends, noResponders: r.noResponders });
        }
    }

    // Sends a request of a kind ("msgLogin", ...) with the entries after the
    // common ones. Resolves with the first reply; rejects at the deadline.
    // options.protocol writes another Protocol value (for tests of refusal).
    request(type, senderId, extra = [], options = {}) {
        const kind = wire.kindByType(type);
        const payload = wire.writePayload([
            ['Protocol', options.protocol || wire.PROTOCOL],
            ['MsgType', type],
            ['SenderID', senderId],
            ['FromClientID', this.clientId],
            ['TimeStamps', wire.stampNow()],
            ...extra,
        ]);
        return this.requestText(options.subject || (kind ? kind.subject : 'kx.req.login'), payload, {
            ...options,
            type,
            senderId,
        });
    }

    // Sends a payload written by the caller (tests of what a service
    // tolerates or refuses), tracked like any request.
    requestText(subject, payload, options = {}) {
        const token = (++this.FNextToken).toString(16);
        return new Promise((resolve, reject) => {
            const deadlineMs = options.deadlineMs || this.FDeadlineMs;
            const r = {
                token,
                subject,
                reply: `${this.FReplyPrefix}.${token}`,
                payload,
                senderId: options.senderId || '',
                type: options.type || 'request',
                deadlineMs,
                deadline: Date.now() + deadlineMs,
                interval: TUNING.firstResendMs,
                sends: 0,
                noResponders: false,
                resolve,
                reject,
            };
            this.FPending.set(token, r);
            this.send(r);
        });
    }

    async requestUpdate(senderId, path, options = {}) {
        const facts = await examineFile(path);
        const extra = [['File', wire.escapePath(path)]];
        if (facts.sha256 !== undefined)
            extra.push(['Size', facts.size], ['Modified', facts.modified], ['SHA256', facts.sha256]);
        else extra.push(['FileStatus', facts.status], ['Error', facts.error]);
        return this.request('msgUpdate', senderId, extra, options);
    }

    send(r) {
        r.sends++;
        this.sends++;
        r.epoch = this.FEpoch;
        r.sentConnected = this.FConnected;
        r.due = Date.now() + r.interval;
        this.FConnection.publish(r.subject, r.payload, { reply: r.reply });
    }

    tick() {
        const now = Date.now();
        for (const r of [...this.FPending.values()]) {
            if (now >= r.deadline) {
                this.FPending.delete(r.token);
                const why = r.noResponders ? 'no service answered (the broker had no service subscribed)' : 'no reply';
                const note = `no reply to ${r.type}("${r.senderId}") within ${r.deadlineMs} ms: ${why}`;
                this.notes.push(note);
                const error = new Error(note);
                error.noResponders = r.noResponders;
                error.expired = true;
                r.reject(error);
            } else if (now >= r.due) {
                r.interval = Math.min(r.interval * 2, TUNING.maxResendMs);
                this.send(r);
            }
        }
    }

    get pendingCount() {
        return this.FPending.size;
    }

    // Says "gone", then drains: replies already on their way are still read.
    async close() {
        if (this.FClosed) return;
        this.FClosed = true;
        clearInterval(this.FPresence);
        clearInterval(this.FTicker);
        this.announce('gone');
        for (const r of this.FPending.values()) r.reject(new Error(`${r.type}("${r.senderId}") given up: client closed`));
        this.FPending.clear();
        await this.FConnection.drain();
    }
}

module.exports = { TKxClient, examineFile, withReceipt, TUNING };
