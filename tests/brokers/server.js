// A second MQTT broker for heatloom's end-to-end tests: aedes, in memory, on
// the loopback interface only.
//   node server.js [--refuse-subscriptions] PORT [USERNAME PASSWORD]
// PORT 0 picks a free port. Prints "listening PORT" on standard output once
// it accepts connections; logs connections, disconnections ("after
// DISCONNECT" when the client sent one), refused logins and refused
// subscriptions to standard error. With a user name, every CONNECT must carry
// exactly that user name and password (return code 4 otherwise, 5 without
// credentials). With --refuse-subscriptions every subscription is refused:
// the SUBACK carries 0x80, as when an ACL says no.
'use strict'
const net = require('net')
const args = process.argv.slice(2)
const refuseSubscriptions = args[0] === '--refuse-subscriptions'
if (refuseSubscriptions) args.shift()
const [portArg, user, pass] = args
if (portArg === undefined || !/^\d+$/.test(portArg) || (user !== undefined && pass === undefined)) {
  process.stderr.write('usage: server.js [--refuse-subscriptions] PORT [USERNAME PASSWORD]\n')
  process.exit(2)
}

const aedes = require('aedes')({
  authenticate (client, username, password, done) {
    if (user === undefined) return done(null, true)
    if (username === undefined) return done(null, false)
    if (username === user && password !== undefined && password.toString() === pass) return done(null, true)
    const err = new Error('bad user name or password')
    err.returnCode = 4
    done(err, false)
  },
  authorizeSubscribe (client, sub, done) {
    if (!refuseSubscriptions) return done(null, sub)
    process.stderr.write(`refused subscription ${client.id}: ${sub.topic}\n`)
    done(null, null) // aedes answers 0x80 for this filter
  }
})
aedes.on('client', (c) => process.stderr.write(`connected ${c.id}\n`))
// A client that sent DISCONNECT before its connection ended is marked, so a
// test can tell a clean disconnect from a dropped connection.
aedes.on('clientDisconnect', (c) => {
  process.stderr.write(`disconnected ${c.id}${c._disconnected ? ' after DISCONNECT' : ''}\n`)
})
aedes.on('connackSent', (p, c) => {
  if (p.returnCode !== 0) process.stderr.write(`refused ${c.id}: return code ${p.returnCode}\n`)
})

const server = net.createServer(aedes.handle)
server.on('error', (err) => {
  process.stderr.write(`second broker: ${err.message}\n`)
  process.exit(1)
})
server.listen(Number(portArg), '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`)
})
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => process.exit(0))
}
