#!/usr/bin/env node
'use strict';
// A KX service over NATS: answers login, update, client-list and service-list
// requests in queue group kx.services, keeps who is present from presence, and
// drains when it stops so that requests already taken are answered.
//   node kxservice.js --servers URL --id NAME [--update-dir DIR] [--wildcard] [--verbose]
// It subscribes to each kind's subject, or with --wildcard to kx.req.*.
//
// Rule: a request is judged in the document's order (size, version, kind,
// sender, subject), the presence table or update folder consulted, and one
// reply written to the reply subject it carries, whatever that is; a request
// without a reply subject, a kind, or a sender is counted, not answered.

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { connect } = require('nats');
const wire = require('./kxwire');

// Tunables, in one place.
const TUNING = {
    presenceMs: 1000,
    silentMs: 3500,
    maxIdLength: 256, // UTF-16 code units, as JavaScript counts a string
    maxIdsPerOrigin: 10000,
    maxIds: 100000,
    claimMs: 10 * 60 * 1000, // an id stays its first origin's this long after it left
};

// Who is present, one table per kind of announcer, each id kept under the
// origin it was heard from; only that origin can say it is gone. An id
// belongs to the origin that announced it first, while it is there and for
// claimMs after it left: another origin's word for it counts for nothing.
// Guarded by the one JavaScript thread.
class TPresence {
    constructor() {
        this.FOrigins = new Map(); // origin -> Map(id -> { last, first })
        this.FReleased = new Map(); // id -> { origin, until } of ids that left, in the order they left
        this.FSize = 0;
        this.FHeard = 0;
        this.leftOut = 0;
    }
    hear(origin, id, state, now) {
        if (!id || id.length > TUNING.maxIdLength || id.includes(',')) return;
        const owner = this.ownerOf(id, now);
        if (owner !== undefined && owner !== origin) return;
        let ids = this.FOrigins.get(origin);
        if (wire.sameWord(state, 'gone')) {
            if (ids && ids.delete(id)) {
                this.FSize--;
                this.release(origin, id, now);
            }
            return;
        }
        // Any other State, or none, says the id is there.
        if (ids && ids.has(id)) {
            ids.get(id).last = now;
            return;
        }
        this.expire(now);
        if (!ids) this.FOrigins.set(origin, (ids = new Map()));
        if (ids.size >= TUNING.maxIdsPerOrigin || (this.FSize >= TUNING.maxIds && !this.makeRoom(ids, now))) {
            this.leftOut++;
            return;
        }
        ids.set(id, { last: now, first: this.FHeard++ });
        this.FReleased.delete(id);
        this.FSize++;
    }
    // The origin id belongs to now, or undefined.
    ownerOf(id, now) {
        for (const [origin, ids] of this.FOrigins) if (ids.has(id)) return origin;
        for (const [left, claim] of this.FReleased) {
            if (claim.until > now && this.FReleased.size <= TUNING.maxIds) break;
            this.FReleased.delete(left); // lapsed, or the oldest beyond the bound
        }
        const claim = this.FReleased.get(id);
        return claim && claim.until > now ? claim.origin : undefined;
    }
    release(origin, id, now) {
        this.FReleased.delete(id);
        this.FReleased.set(id, { origin, until: now + TUNING.claimMs });
    }
    // The table is full: the largest other origin gives up the id it heard
    // least lately, when it holds more than the newcomer's origin.
    makeRoom(mine, now) {
        let largest;
        for (const ids of this.FOrigins.values()) if (ids !== mine && (!largest || ids.size > largest.size)) largest = ids;
        if (!largest || largest.size <= mine.size) return false;
        let oldest;
        for (const [id, seen] of largest) if (!oldest || seen.last < largest.get(oldest).last) oldest = id;
        largest.delete(oldest);
        this.FSize--;
        for (const [origin, ids] of this.FOrigins) if (ids === largest) this.release(origin, oldest, now);
        return true;
    }
    expire(now) {
        for (const [origin, ids] of this.FOrigins)
            for (const [id, seen] of ids)
                if (now - seen.last > TUNING.silentMs) {
                    ids.delete(id);
                    this.FSize--;
                    this.release(origin, id, now);
                }
    }
    // Who is present, in the order a list that cannot hold all keeps them:
    // each origin's ids by first hearing, the origins taking turns; each id once.
    ids(now) {
        this.expire(now);
        const rows = [...this.FOrigins.values()].map((ids) => [...ids].sort((a, b) => a[1].first - b[1].first).map(([id]) => id));
        const out = new Set();
        for (let i = 0; rows.some((r) => i < r.length); ++i) for (const r of rows) if (i < r.length) out.add(r[i]);
        return [...out];
    }
}

// The facts of the update folder's file of a name: undefined when there is
// none, { error } when it is there but cannot be read.
async function folderFile(dir, name) {
    if (name === '' || name === '.' || name === '..' || name.includes('\0')) return undefined;
    const full = path.join(dir, name);
    let fh;
    try {
        fh = await fs.promises.open(full, 'r');
        const st = await fh.stat({ bigint: true });
        if (!st.isFile()) return { error: `the update folder's ${name} is not a regular file` };
        const bytes = await fh.readFile();
        return {
            size: bytes.length,
            modified: wire.stampOfMicros(st.mtimeNs / 1000n),
            sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
        };
    } catch (e) {
        if (e.code === 'ENOENT' || e.code === 'ENOTDIR') {
            // No such file; but an update folder that is not there compared nothing.
            const folder = await fs.promises.stat(dir).catch(() => undefined);
            return folder && folder.isDirectory() ? undefined : { error: 'the update folder is not there' };
        }
        if (e.code === 'EISDIR') return { error: `the update folder's ${name} is a folder` };
        return { error: `the update folder's ${name} cannot be read (${e.code || e.message})` };
    } finally {
        if (fh) await fh.close();
    }
}

// The status of an update request and the entries after Status, by the
// document's rule: SHA256 present means the file was read (FileStatus passed
// over); without it only FileStatus=NotFound or none means it is missing.
async function answerUpdate(request, updateDir) {
    const clean = (s) => (s || '').replace(/[\x1d\r\n]/g, ' ');
    const fileStatus = request.get('FileStatus');
    const sha = request.get('SHA256');
    const size = request.get('Size');
    if (sha === undefined) {
        const status = fileStatus === undefined || wire.sameWord(fileStatus, 'NotFound') ? 'NotFound' : 'Unreadable';
        const why =
            request.get('Error') ||
            (fileStatus === undefined ? 'the request holds neither SHA256 nor FileStatus' : status === 'NotFound' ? 'the requester has no such file' : 'the requester did not read its file');
        return { status, after: [['Error', clean(why)]] };
    }
    if (!/^[0-9A-Fa-f]{64}$/.test(sha))
        return { status: 'Unreadable', after: [['Error', 'SHA256 is not 64 hex digits']] };
    if (size === undefined || !/^[0-9]+$/.test(size) || BigInt(size) >= 2n ** 64n)
        return { status: 'Unreadable', after: [['Error', 'Size is not a whole number below 2^64']] };
    const after = [['Size', String(BigInt(size))], ['Modified', request.get('Modified') || ''], ['SHA256', wire.asciiLower(sha)]];
    if (updateDir === undefined) return { status: 'NoUpdateSource', after };
    const file = wire.unescapePath(request.get('File') || '');
    // The name after the last "/"; "", "." and ".." name no file of the folder.
    const name = file.slice(file.lastIndexOf('/') + 1);
    if (name === '' || name === '.' || name === '..') return { status: 'UpToDate', after };
    after.push(['UpdateSource', wire.escapePath(name)]);
    const theirs = await folderFile(updateDir, name);
    if (theirs === undefined) return { status: 'UpToDate', after };
    if (theirs.error) return { status: 'Unreadable', after: [...after, ['Error', clean(theirs.error)]] };
    if (theirs.sha256 === wire.asciiLower(sha)) return { status: 'UpToDate', after };
    after.push(['NewSize', theirs.size], ['NewModified', theirs.modified], ['NewSHA256', theirs.sha256]);
    return { status: 'UpdateAvailable', after };
}

class TKxService {
    constructor(nc, options) {
        this.FConnection = nc;
        this.id = options.id;
        this.FUpdateDir = options.updateDir;
        this.FVerbose = !!options.verbose;
        this.FWildcard = !!options.wildcard;
        this.FClients = new TPresence();
        this.FServices = new TPresence();
        this.FRequests = [];
        // Counts, for the summary line.
        this.counts = { Login: 0, Update: 0, ClientList: 0, ServiceList: 0, unsupported: 0, tooLarge: 0, refused: 0, noReply: 0 };
    }

    static async connect(options) {
        const nc = await connect({
            servers: options.servers,
            name: 'kx-interop-service',
            maxReconnectAttempts: -1,
            reconnectTimeWait: 100,
        });
        const service = new TKxService(nc, options);
        service.start();
        await nc.flush();
        return service;
    }

    start() {
        const nc = this.FConnection;
        // A client's presence comes plain (origin "") or, under accounts, on
        // kx.presence.client.<origin>; a service's has the empty origin.
        for (const subject of [wire.SUBJECT.presenceClient, wire.SUBJECT.presenceOrigins]) {
            nc.subscribe(subject, {
                callback: (err, msg) => {
                    const origin = msg.subject.slice(wire.SUBJECT.presenceClient.length + 1);
                    if (!err) this.hearPresence(this.FClients, origin, msg, 'FromClientID');
                },
            });
        }
        nc.subscribe(wire.SUBJECT.presenceService, {
            callback: (err, msg) => !err && this.hearPresence(this.FServices, '', msg, 'FromServiceID'),
        });
        const subjects = this.FWildcard ? [wire.SUBJECT.requestAll] : wire.KINDS.map((k) => k.subject);
        for (const subject of subjects) {
            this.FRequests.push(
                nc.subscribe(subject, {
                    queue: wire.SUBJECT.queueGroup,
                    callback: (err, msg) => {
                        if (!err) this.answer(msg).catch((e) => process.stderr.write(`kxservice: ${e.stack}\n`));
                    },
                })
            );
        }
        this.announce('alive');
        this.FPresence = setInterval(() => this.announce('alive'), TUNING.presenceMs);
    }

    hearPresence(table, origin, msg, idName) {
        const p = wire.TPayload.fromBytes(msg.data);
        table.hear(origin, p.get(idName), p.get('State'), Date.now());
    }

    get maxPayload() {
        return (this.FConnection.info && this.FConnection.info.max_payload) || 1048576;
    }

    announce(state) {
        this.FConnection.publish(
            wire.SUBJECT.presenceService,
            wire.writePayload([
                ['Protocol', wire.PROTOCOL],
                ['FromServiceID', this.id],
                ['State', state],
            ])
        );
    }

    async answer(msg) {
        const receipt = wire.stampNow();
        if (!msg.reply) {
            this.counts.noReply++;
            return;
        }
        const subjectKind = wire.kindBySubject(msg.subject);
        // 1. Size: a request larger than we read is answered unread.
        const maxRequest = Math.min(wire.MAX_REQUEST, Math.floor(this.maxPayload / 4));
        if (msg.data.length > maxRequest) {
            this.tooLarge(msg, receipt, subjectKind, `the request has ${msg.data.length} bytes; this service reads at most ${maxRequest}`);
            return;
        }
        const request = wire.TPayload.fromBytes(msg.data);
        const kind = wire.kindByType(request.get('MsgType'));
        const sender = request.get('SenderID') || '';
        // 2. Version, before anything else is judged: a later version may
        // name kinds unknown here.
        const version = wire.requestProtocol(request);
        if (version !== wire.PROTOCOL) {
            this.counts.unsupported++;
            const stamps = this.stamps(request.get('TimeStamps'), receipt);
            this.send(msg, stamps, kind, sender, request.get('FromClientID') || '', 'Status=UnsupportedProtocol', [], 'UnsupportedProtocol', [
                ['Error', `protocol ${version} is not spoken here; this service speaks ${wire.PROTOCOL}`],
            ]);
            return;
        }
        // 3.-5. Kind, sender, and a kind's subject carrying another kind.
        // Refused, and answered so all the same: the server keeps a mapping
        // for every request until it is answered.
        const why = !kind ? 'no MsgType that names a request'
            : !sender ? 'no SenderID'
            : subjectKind && subjectKind !== kind ? 'its MsgType names another kind than its subject' : '';
        if (why) {
            this.counts.refused++;
            const stamps = this.stamps(request.get('TimeStamps'), receipt);
            this.send(msg, stamps, kind, sender, request.get('FromClientID') || '', 'Status=Refused', [], 'Refused', [['Error', why]]);
            return;
        }
        let body;
        let status;
        let before = [];
        let after = [];
        if (kind.type === 'msgLogin') {
            body = `Database=${this.id};Username=${sender}`;
            status = 'accepted';
        } else if (kind.lists) {
            this.counts[kind.service]++;
            this.list(msg, request, receipt, kind, sender);
            return;
        } else {
            const file = wire.escapePath(wire.unescapePath(request.get('File') || ''));
            ({ status, after } = await answerUpdate(request, this.FUpdateDir));
            body = `Status=${status};File=${file}`;
            before = [['File', file]];
        }
        const text = this.reply(request, receipt, kind, sender, body, before, status, after);
        if (Buffer.byteLength(text) > this.maxPayload) {
            this.tooLarge(msg, receipt, kind, `the reply would have ${Buffer.byteLength(text)} bytes; the server carries at most ${this.maxPayload}`);
            return;
        }
        this.counts[kind.service]++;
        this.publish(msg, text, kind, sender, status);
    }

    // A list reply, cut to fit max_payload when it must: the longest first
    // part of the fair order that fits, sorted, Status=Truncated, Total.
    list(msg, request, receipt, kind, sender) {
        const now = Date.now();
        const isClients = kind.type === 'msgClientList';
        let ids = isClients ? this.FClients.ids(now) : [this.id, ...this.FServices.ids(now).filter((id) => id !== this.id)];
        const total = ids.length;
        const write = (some, cut) => {
            const sorted = [...some].sort();
            const after = [['Count', sorted.length], ...(cut ? [['Total', total]] : [])];
            const body = (isClients ? 'Clients=' : 'Services=') + sorted.join(',');
            return this.reply(request, receipt, kind, sender, body, [], cut ? 'Truncated' : 'Complete', after);
        };
        let text = write(ids, false);
        let status = 'Complete';
        if (Buffer.byteLength(text) > this.maxPayload) {
            const room = this.maxPayload - Buffer.byteLength(write([], true)) - String(total).length;
            let used = 0;
            let kept = 0;
            for (; kept < ids.length; ++kept) {
                const bytes = Buffer.byteLength(ids[kept]) + (kept ? 1 : 0);
                if (used + bytes > room) break;
                used += bytes;
            }
            ids = ids.slice(0, kept);
            text = write(ids, true);
            status = 'Truncated';
        }
        this.publish(msg, text, kind, sender, status);
    }

    tooLarge(msg, receipt, kind, error) {
        this.counts.tooLarge++;
        const sender = wire.peekEntry(msg.data, 'SenderID');
        const stamps = this.stamps(wire.peekEntry(msg.data, 'TimeStamps'), receipt);
        const text = this.write(stamps, kind, sender, wire.peekEntry(msg.data, 'FromClientID'), 'Status=TooLarge', [], 'TooLarge', [['Error', error]]);
        this.publish(msg, text, kind, sender, 'TooLarge');
    }

    // The request's stamps, our receipt and our send; only ours when it had none.
    stamps(theirs, receipt) {
        return (theirs ? theirs + ';' : '') + receipt + ';' + wire.stampNow();
    }

    reply(request, receipt, kind, sender, body, before, status, after) {
        const stamps = this.stamps(request.get('TimeStamps'), receipt);
        return this.write(stamps, kind, sender, request.get('FromClientID') || '', body, before, status, after);
    }

    write(stamps, kind, sender, fromClient, body, before, status, after) {
        return wire.writePayload([
            ['Protocol', wire.PROTOCOL],
            ['MsgType', kind ? kind.type : 'msgNone'],
            ['SenderID', sender],
            ['FromServiceID', this.id],
            ['FromClientID', fromClient],
            ['ToClientIDs', sender],
            ['ToServiceID', kind ? kind.service : ''],
            ['TimeStamps', stamps],
            ['Body', body],
            ...before,
            ['Status', status],
            ...after,
        ]);
    }

    send(msg, stamps, kind, sender, fromClient, body, before, status, after) {
        this.publish(msg, this.write(stamps, kind, sender, fromClient, body, before, status, after), kind, sender, status);
    }

    publish(msg, text, kind, sender, status) {
        this.FConnection.publish(msg.reply, text);
        if (this.FVerbose) process.stderr.write(`${kind ? kind.type : 'msgNone'} SenderID=${sender} ${status}\n`);
    }

    // Stops taking requests, answers those already taken, says "gone".
    async stop() {
        clearInterval(this.FPresence);
        await Promise.all(this.FRequests.map((sub) => sub.drain()));
        this.announce('gone');
        await this.FConnection.drain();
    }

    summary() {
        const c = this.counts;
        return `answered ${c.Login} Login, ${c.Update} Update, ${c.ClientList} ClientList, ${c.ServiceList} ServiceList, ${c.unsupported} UnsupportedProtocol, ${c.tooLarge} TooLarge; refused ${c.refused}, without reply subject ${c.noReply}`;
    }
}

function parseArgs(argv) {
    const o = { servers: process.env.KX_MSGCLIENT_SERVERS || 'nats://127.0.0.1:4222', id: `kxservice-node-${process.pid}` };
    for (let i = 0; i < argv.length; ++i) {
        const a = argv[i];
        const value = () => {
            if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
            return argv[++i];
        };
        if (a === '--servers') o.servers = value();
        else if (a === '--id') o.id = value();
        else if (a === '--update-dir') o.updateDir = value();
        else if (a === '--wildcard') o.wildcard = true;
        else if (a === '--verbose') o.verbose = true;
        else throw new Error(`unknown option ${a}`);
    }
    if (!o.id || /[\x1d\r\n,]/.test(o.id)) throw new Error('--id: a non-empty name without GS, CR, LF or ","');
    o.servers = o.servers.split(',');
    return o;
}

async function main() {
    let options;
    try {
        options = parseArgs(process.argv.slice(2));
    } catch (e) {
        process.stderr.write(`kxservice: ${e.message}\n`);
        process.exit(2);
    }
    let service;
    try {
        service = await TKxService.connect(options);
    } catch (e) {
        process.stderr.write(`kxservice: cannot reach ${options.servers.join(',')}: ${e.message}\n`);
        process.exit(2);
    }
    process.stderr.write(`kxservice ${options.id}: answering on ${options.servers.join(',')}\n`);
    let stopping = false;
    const stop = async (signal) => {
        if (stopping) return;
        stopping = true;
        await service.stop();
        process.stderr.write(`kxservice ${options.id}: stopped by ${signal}; ${service.summary()}\n`);
        process.exit(0);
    };
    process.on('SIGTERM', () => stop('SIGTERM'));
    process.on('SIGINT', () => stop('SIGINT'));
}

module.exports = { TKxService, answerUpdate, TPresence, TUNING };

if (require.main === module) main();
