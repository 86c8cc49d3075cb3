-- Every inbound call is answered and named after a random id.
local req = jsonstr
local id = string.format("call-%d-%d", os.time(), math.random(1, 1e9))
return '{"call_id":"' .. id .. '","code":200,"reason":"OK"}'
