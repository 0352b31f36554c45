'use strict'
// A proxy (Velocity, BungeeCord) moving a client to another server, as the
// client sees it:
//   1. the proxy removes every tab-list entry the client has (Velocity's
//      ClientPlaySessionHandler.handleBackendJoinGame: getTabList().clearAll());
//   2. the new server's login packet, in the middle of play, then a respawn
//      made from it (doFastClientServerSwitch: the join game unchanged, then
//      RespawnPacket.fromJoinGame; for 1.16 and later no detour through
//      another dimension);
//   3. the new server's own join (PlayerList.placeNewPlayer): the brand and
//      the permission level, the teleport, then its tab list in its order
//      (tab_list.js, those on it are already there);
//   4. the new server keeps the client's chat bookkeeping afresh: its
//      last-seen check starts empty, so a client that goes on reporting the
//      old server's offsets is disconnected with chat_validation_failed
//      (signed_chat.js), and its chat and command timestamps start anew;
//      it knows no chat session of the client (the proxy's new connection
//      to it: ServerGamePacketListenerImpl starts without one), so the client
//      sends one again before it signs (secure_chat.js).
// The game's client resets its own chat state at every login packet
// (ClientPacketListener.handleLogin: chatSession = null, a new
// LastSeenMessagesTracker(20) and MessageSignatureCache, then a new key
// pair's session once it is ready); it leaves the tab list to the proxy.
// BungeeCord's order was not found in the sources at hand: this follows
// Velocity's.

// world: the World of game_server.js; loginPacket(client, entityId): the
// login packet's params; serverState(client, entityId): the brand and the
// permission level that follow it; entries: [{uuid, name}] already on the new server
// besides the connected players.
function switchServer ({ world, client, signedChat, secureChat, loginPacket, serverState, entries = [], entityId }) {
  const known = [...world.players.values()].map((c) => c.uuid)
  for (const uuid of world.entries.keys()) known.push(uuid)
  if (signedChat) for (const s of signedChat.signers) known.push(s.uuid)
  client.write('player_remove', { players: known })

  const login = loginPacket(client, entityId)
  client.write('login', login)
  // RespawnPacket.fromJoinGame: the login packet's dimension, seed, game
  // modes and flags, keeping no data.
  client.write('respawn', {
    dimension: login.worldType,
    worldName: login.worldName,
    hashedSeed: login.hashedSeed,
    gamemode: login.gameMode,
    previousGamemode: login.previousGameMode & 0xff,
    isDebug: login.isDebug,
    isFlat: login.isFlat,
    copyMetadata: false,
    death: undefined,
    portalCooldown: login.portalCooldown ?? 0
  })
  serverState(client, entityId)
  client.write('position', { x: 0, y: 64, z: 0, yaw: 0, pitch: 0, flags: 0, teleportId: 2 })

  world.entries = new Map(entries.map((e) => [e.uuid, e.name]))
  world.chatIndex.set(client.id, 0)
  world.lastStamp.delete(client.id)
  world.spam.delete(client.id)
  // The signed players are on the new server too, announced with the others.
  if (signedChat) signedChat.restart(client)
  if (secureChat) secureChat.forget(client)
  world.sendTabList(client, [])
  client.write('update_health', { health: 20, food: 20, foodSaturation: 5 })
}

module.exports = { switchServer }
