'use strict';
// The KX wire, version 1, as docs/wire-protocol.md writes it down: subjects,
// payload text, file paths, stamps and ids. The client and the service of this
// folder spell the wire only through this file.
//
// Rule: a writer sends exactly what the document's tables list, in their order;
// a reader tolerates everything the document says a reader must (case of names
// and hex, empty and unknown entries, any order, extra stamps, bad UTF-8).

const crypto = require('crypto');

const PROTOCOL = '1';
const GS = '\x1d';

const SUBJECT = {
    requestAll: 'kx.req.*',
    queueGroup: 'kx.services',
    presenceClient: 'kx.presence.client',
    presenceService: 'kx.presence.service',
};

// One row per kind that a service answers: MsgType, request subject, the
// service name written as ToServiceID, whether the presence table is needed.
const KINDS = [
    { type: 'msgLogin', subject: 'kx.req.login', service: 'Login', lists: false },
    { type: 'msgUpdate', subject: 'kx.req.update', service: 'Update', lists: false },
    { type: 'msgClientList', subject: 'kx.req.clientlist', service: 'ClientList', lists: true },
    { type: 'msgServiceList', subject: 'kx.req.servicelist', service: 'ServiceList', lists: true },
];

// Names and status words compare without regard to ASCII case only: no
// Unicode folding ("İ" must stay itself).
function asciiLower(s) {
    return s.replace(/[A-Z]/g, (c) => String.fromCharCode(c.charCodeAt(0) + 32));
}

function sameWord(a, b) {
    return a !== undefined && b !== undefined && asciiLower(a) === asciiLower(b);
}

function kindByType(type) {
    return type === undefined ? undefined : KINDS.find((k) => sameWord(k.type, type));
}

// Bytes to text: every byte that is no part of a well-formed UTF-8 sequence
// reads as U+FFFD, one each. (TextDecoder folds a broken sequence into one
// U+FFFD and drops a leading BOM, so it is not used.)
function decodeUtf8(bytes) {
    const out = [];
    let run = '';
    const flush = () => {
        if (run) out.push(run);
        run = '';
    };
    const cont = (b) => b >= 0x80 && b <= 0xbf;
    let i = 0;
    while (i < bytes.length) {
        const b = bytes[i];
        let len = 0;
        let lo = 0x80;
        let hi = 0xbf;
        if (b < 0x80) len = 1;
        else if (b >= 0xc2 && b <= 0xdf) len = 2;
        else if (b === 0xe0) (len = 3), (lo = 0xa0);
        else if (b >= 0xe1 && b <= 0xec) len = 3;
        else if (b === 0xed) (len = 3), (hi = 0x9f);
        else if (b >= 0xee && b <= 0xef) len = 3;
        else if (b === 0xf0) (len = 4), (lo = 0x90);
        else if (b >= 0xf1 && b <= 0xf3) len = 4;
        else if (b === 0xf4) (len = 4), (hi = 0x8f);
        let ok = len > 0 && i + len <= bytes.length;
        if (ok && len > 1) ok = bytes[i + 1] >= lo && bytes[i + 1] <= hi;
        for (let k = 2; ok && k < len; ++k) ok = cont(bytes[i + k]);
        if (!ok) {
            run += '\ufffd';
            i += 1;
            continue;
        }
        run += Buffer.from(bytes.subarray(i, i + len)).toString('utf8');
        i += len;
        if (run.length > 4096) flush();
    }
    flush();
    return out.join('');
}

// Reads a payload: entries split at GS, CR and LF; an empty entry or one
// without "=" passed over; the first "=" splits; the first entry of a name
// wins. get() compares names without regard to ASCII case.
class TPayload {
    constructor(text) {
        this.FEntries = new Map();
        for (const entry of text.split(/[\x1d\r\n]/)) {
            const eq = entry.indexOf('=');
            if (eq < 0) continue;
            const key = asciiLower(entry.slice(0, eq));
            if (!this.FEntries.has(key)) this.FEntries.set(key, entry.slice(eq + 1));
        }
    }
    static fromBytes(bytes) {
        return new TPayload(decodeUtf8(bytes));
    }
    get(name) {
        return this.FEntries.get(asciiLower(name));
    }
    has(name) {
        return this.FEntries.has(asciiLower(name));
    }
}

// Writes a payload from [name, value] pairs, in the order given. A value may
// not hold GS, CR or LF: a caller that has one is at fault, so it throws.
function writePayload(pairs) {
    return pairs
        .map(([name, value]) => {
            const v = String(value);
            if (/[\x1d\r\n=]/.test(name) || /[\x1d\r\n]/.test(v))
                throw new Error(`KX wire: "${name}" cannot be written as it stands`);
            return `${name}=${v}`;
        })
        .join(GS);
}

// File paths: GS, CR, LF and "%" travel as %1D, %0D, %0A, %25; a reader turns
// the four codes back in either case of hex and leaves any other "%".
function escapePath(path) {
    return path.replace(/[%\x1d\r\n]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0'));
}

function unescapePath(text) {
    return text.replace(/%(1d|0d|0a|25)/gi, (_, hex) => String.fromCharCode(parseInt(hex, 16)));
}

// Stamps: UTC, six digits of fraction, "Z". Microseconds come as a BigInt.
function stampOfMicros(us) {
    const ms = us / 1000n - (us % 1000n < 0n ? 1n : 0n);
    const micros = ((us % 1000000n) + 1000000n) % 1000000n;
    const iso = new Date(Number(ms)).toISOString();
    return iso.slice(0, 19) + '.' + micros.toString().padStart(6, '0') + 'Z';
}

function nowMicros() {
    return BigInt(Math.floor((performance.timeOrigin + performance.now()) * 1000));
}

function stampNow() {
    return stampOfMicros(nowMicros());
}

const STAMP_RE = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z$/;

// Ids: a client id is a GUID in braces, upper-case hex; its subject token is
// its ASCII letters and digits.
function newClientId() {
    return '{' + crypto.randomUUID().toUpperCase() + '}';
}

function subjectToken(text) {
    return (text || '').replace(/[^A-Za-z0-9]/g, '');
}

function replyPrefix(clientId, user) {
    const u = subjectToken(user);
    return u ? `kx.reply.${u}.${subjectToken(clientId)}` : `kx.reply.${subjectToken(clientId)}`;
}

// The protocol version a request names: absent or empty reads as 1; anything
// that is no whole number in decimal digits is returned as it came.
function requestProtocol(payload) {
    const v = payload.get('Protocol');
    if (v === undefined || v === '') return '1';
    return /^[0-9]+$/.test(v) ? String(BigInt(v)) : v;
}

module.exports = {
    PROTOCOL,
    GS,
    SUBJECT,
    KINDS,
    STAMP_RE,
    asciiLower,
    sameWord,
    kindByType,
    decodeUtf8,
    TPayload,
    writePayload,
    escapePath,
    unescapePath,
    stampOfMicros,
    stampNow,
    nowMicros,
    newClientId,
    subjectToken,
    replyPrefix,
    requestProtocol,
};
