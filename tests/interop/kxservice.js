#!/usr/bin/env node
'use strict';
// A KX service over NATS: answers login, update, client-list and service-list
// requests in queue group kx.services, keeps who is present from presence, and
// drains when it stops so that requests already taken are answered.
//   node kxservice.js --servers URL --id NAME [--update-dir DIR] [--verbose]
//
// Rule: a request is read, the presence table or update folder consulted, and
// one reply written to the reply subject it carries, whatever that is; a
// request without a reply subject, a kind, or a sender is counted, not answered.

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { connect } = require('nats');
const wire = require('./kxwire');

// Tunables, in one place.
const TUNING = {
    presenceMs: 1000,
    silentMs: 3500,
    maxIdLength: 256,
    maxIds: 100000,
};

// Who is present, one table per kind of announcer. Guarded by the one
// JavaScript thread.
class TPresence {
    constructor() {
        this.FSeen = new Map(); // id -> last "alive", ms
    }
    hear(id, state, now) {
        if (!id || id.length > TUNING.maxIdLength) return;
        if (wire.sameWord(state, 'gone')) this.FSeen.delete(id);
        else if (wire.sameWord(state, 'alive')) {
            this.expire(now);
            if (this.FSeen.has(id) || this.FSeen.size < TUNING.maxIds) this.FSeen.set(id, now);
        }
    }
    expire(now) {
        for (const [id, t] of this.FSeen) if (now - t > TUNING.silentMs) this.FSeen.delete(id);
    }
    ids(now) {
        this.expire(now);
        return [...this.FSeen.keys()];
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
        if (e.code === 'ENOENT' || e.code === 'ENOTDIR') return undefined;
        if (e.code === 'EISDIR') return { error: `the update folder's ${name} is a folder` };
        return { error: `the update folder's ${name} cannot be read (${e.code || e.message})` };
    } finally {
        if (fh) await fh.close();
    }
}

// The status of an update request and the entries after Status.
async function answerUpdate(request, updateDir) {
    const clean = (s) => (s || '').replace(/[\x1d\r\n]/g, ' ');
    const fileStatus = request.get('FileStatus');
    const sha = request.get('SHA256');
    const size = request.get('Size');
    if (fileStatus) {
        const status = wire.sameWord(fileStatus, 'NotFound') ? 'NotFound' : 'Unreadable';
        const why = request.get('Error') || (status === 'NotFound' ? 'the requester has no such file' : 'the requester cannot read its file');
        return { status, after: [['Error', clean(why)]] };
    }
    if (sha === undefined) return { status: 'NotFound', after: [['Error', 'the request holds neither SHA256 nor FileStatus']] };
    if (!/^[0-9A-Fa-f]{64}$/.test(sha))
        return { status: 'Unreadable', after: [['Error', 'SHA256 is not 64 hex digits']] };
    if (size === undefined || !/^[0-9]+$/.test(size))
        return { status: 'Unreadable', after: [['Error', 'Size is not a whole number']] };
    const after = [['Size', size]];
    if (request.get('Modified') !== undefined) after.push(['Modified', request.get('Modified')]);
    after.push(['SHA256', wire.asciiLower(sha)]);
    if (updateDir === undefined) return { status: 'UpToDate', after };
    const file = wire.unescapePath(request.get('File') || '');
    // The name after the last "/"; "", "." and ".." name no file of the folder.
    const name = file.slice(file.lastIndexOf('/') + 1);
    if (name !== '' && name !== '.' && name !== '..') after.push(['UpdateSource', wire.escapePath(name)]);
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
        this.FClients = new TPresence();
        this.FServices = new TPresence();
        // Counts, for the summary line.
        this.counts = { Login: 0, Update: 0, ClientList: 0, ServiceList: 0, unsupported: 0, refused: 0, noReply: 0 };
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
        nc.subscribe(wire.SUBJECT.presenceClient, {
            callback: (err, msg) => !err && this.hearPresence(this.FClients, msg, 'FromClientID'),
        });
        nc.subscribe(wire.SUBJECT.presenceService, {
            callback: (err, msg) => !err && this.hearPresence(this.FServices, msg, 'FromServiceID'),
        });
        this.FRequests = nc.subscribe(wire.SUBJECT.requestAll, {
            queue: wire.SUBJECT.queueGroup,
            callback: (err, msg) => {
                if (!err) this.answer(msg).catch((e) => process.stderr.write(`kxservice: ${e.stack}\n`));
            },
        });
        this.announce('alive');
        this.FPresence = setInterval(() => this.announce('alive'), TUNING.presenceMs);
    }

    hearPresence(table, msg, idName) {
        const p = wire.TPayload.fromBytes(msg.data);
        table.hear(p.get(idName), p.get('State'), Date.now());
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
        const request = wire.TPayload.fromBytes(msg.data);
        const kind = wire.kindByType(request.get('MsgType'));
        const sender = request.get('SenderID') || '';
        // A version this service does not speak is answered before anything
        // else is judged: a later version may name kinds unknown here.
        const version = wire.requestProtocol(request);
        if (version !== wire.PROTOCOL) {
            this.counts.unsupported++;
            this.reply(msg, request, receipt, kind, sender, 'Status=UnsupportedProtocol', [], 'UnsupportedProtocol', [
                ['Error', `protocol ${version} is not spoken here; this service speaks ${wire.PROTOCOL}`],
            ]);
            return;
        }
        if (!kind || !sender) {
            this.counts.refused++;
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
            const now = Date.now();
            const isClients = kind.type === 'msgClientList';
            const ids = isClients ? this.FClients.ids(now) : this.FServices.ids(now);
            if (!isClients && !ids.includes(this.id)) ids.push(this.id);
            ids.sort();
            body = (isClients ? 'Clients=' : 'Services=') + ids.join(',');
            status = 'Complete';
            after = [['Count', ids.length]];
        } else {
            const file = wire.escapePath(wire.unescapePath(request.get('File') || ''));
            ({ status, after } = await answerUpdate(request, this.FUpdateDir));
            body = `Status=${status};File=${file}`;
            before = [['File', file]];
        }
        this.counts[kind.service]++;
        this.reply(msg, request, receipt, kind, sender, body, before, status, after);
    }

    reply(msg, request, receipt, kind, sender, body, before, status, after) {
        const stamps = request.get('TimeStamps');
        const trail = (stamps ? stamps + ';' : '') + receipt + ';' + wire.stampNow();
        const reply = wire.writePayload([
            ['Protocol', wire.PROTOCOL],
            ['MsgType', kind ? kind.type : 'msgNone'],
            ['SenderID', sender],
            ['FromServiceID', this.id],
            ['FromClientID', request.get('FromClientID') || ''],
            ['ToClientIDs', sender],
            ['ToServiceID', kind ? kind.service : ''],
            ['TimeStamps', trail],
            ['Body', body],
            ...before,
            ['Status', status],
            ...after,
        ]);
        this.FConnection.publish(msg.reply, reply);
        if (this.FVerbose) process.stderr.write(`${kind ? kind.type : 'msgNone'} SenderID=${sender} ${status}\n`);
    }

    // Stops taking requests, answers those already taken, says "gone".
    async stop() {
        clearInterval(this.FPresence);
        await this.FRequests.drain();
        this.announce('gone');
        await this.FConnection.drain();
    }

    summary() {
        const c = this.counts;
        return `answered ${c.Login} Login, ${c.Update} Update, ${c.ClientList} ClientList, ${c.ServiceList} ServiceList, ${c.unsupported} UnsupportedProtocol; refused ${c.refused}, without reply subject ${c.noReply}`;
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
