-- POST /api/trunk {"registrar":"sip:carrier.example:5060"}: command 2
-- makes the trunk, channel 9, that the IVR dials out through.
-- "register":0 sends no REGISTER (a carrier that knows the switch by its
-- address); 1 registers, with "password" or trunk_default_password.
local registrar = jsonstr:match('"registrar"%s*:%s*"([^"]*)"')
if not registrar then return '{}' end
return '{"script":2,"registrar":"' .. registrar ..
  '","from":"sip:ivr@127.0.0.1","channel_id":9,"register":0}'
