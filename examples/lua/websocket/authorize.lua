-- Who may drive the WebSocket user agent (the softphone page, channels 1
-- and 2): a client must present the token of softphone_token.txt beside
-- lua/, which examples/run makes at its first run (mode 0600). To change
-- it, write a new one there (at least 16 characters, letters and digits);
-- clients connected with the old one stay until they close.
-- The request: {"client_id", "channel", "origin", "source", "token"}.
local f = io.open("softphone_token.txt", "r")
local want = f and f:read("l")
if f then f:close() end
local got = jsonstr:match('"token":"([^"]*)"')
if want and #want >= 16 and got == want then
  -- The softphone registers with this PBX only: the switch's own SIP
  -- listeners are the agent's destinations unless the answer names others.
  return '{"allow":true}'
end
return '{"allow":false}'
