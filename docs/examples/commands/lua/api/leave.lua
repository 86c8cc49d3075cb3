-- POST /api/leave {"call_id":"..."}: command 3 stops what the call is
-- doing (play, gather, dial, recording, streams) and asks for its next
-- action with "modify":true. Status -1: no such call.
local id = jsonstr:match('"call_id"%s*:%s*"([^"]*)"') or ""
return '{"script":3,"call_id":"' .. id .. '"}'
