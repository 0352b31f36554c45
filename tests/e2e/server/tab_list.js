'use strict'
// The tab list a server sends a player who logs in, in the orders real
// servers use (the tabListOrder option):
//   'vanilla' (PlayerList.placeNewPlayer): those already in, in one packet
//       (sent even when it holds nobody), then the newcomer's own entry to
//       everyone, the newcomer included;
//   'paper': the newcomer's own entry first, then the others in one packet;
//   'spigot' (CraftBukkit's placeNewPlayer, which replaces both packets with
//       a loop): the others one packet per player, then the newcomer's own
//       entry twice.
// The Paper and Spigot orders are not checked against those servers' own
// sources, which were not among the decompiled classes at hand.
// In every order the world's state (vanilla: sendLevelInfo) follows at once.

const ORDERS = ['vanilla', 'paper', 'spigot']

// packet(entries) builds one player_info packet; others are the entries of
// those already in; own the newcomer's; everyoneElse the clients who hear of
// the newcomer (the newcomer not among them).
function sendLoginList ({ order = 'vanilla', client, packet, others, own, everyoneElse }) {
  if (!ORDERS.includes(order)) throw new Error('unknown tab list order ' + order)
  const ownPacket = packet([own])
  for (const c of everyoneElse) c.write('player_info', ownPacket)
  if (order === 'vanilla') {
    client.write('player_info', packet(others))
    client.write('player_info', ownPacket)
  } else if (order === 'paper') {
    client.write('player_info', ownPacket)
    if (others.length) client.write('player_info', packet(others))
  } else {
    for (const e of others) client.write('player_info', packet([e]))
    client.write('player_info', ownPacket)
    client.write('player_info', ownPacket)
  }
}

module.exports = { sendLoginList, ORDERS }
