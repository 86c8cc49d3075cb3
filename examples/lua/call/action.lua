-- The next action of a call, by the step it is at (see pbx/lib.lua).
-- Reports of gathers, recordings and dials move the step on in post.lua.
local pbx = dofile("lua/pbx/lib.lua")
local id = pbx.field(jsonstr, "call_id") or ""
local step = pbx.get(id, "step")

-- Steps that play a prompt and then go on to another step.
local prompts = {
  invalid = {"invalid", "menu"},
  bye = {"goodbye", "hangup"},
  vm_saved = {"saved", "bye"},
  -- Asked during the bot's stream only when the bot cannot be reached.
  bot_on = {"botdown", "menu"},
}

if step == "menu" then
  -- One key, * and # included ("finishOnKey":0 ends on no key); the
  -- gather asks for the prompt at once and outlives it by its timeout.
  pbx.set(id, "step", "menu_listen")
  return '{"action_id":2,"numDigits":1,"finishOnKey":0,"timeout":7}'
elseif step == "menu_listen" then
  pbx.set(id, "step", "menu_prompt")
  local welcomed = pbx.get(id, "welcomed")
  pbx.set(id, "welcomed", "1")
  return pbx.play(welcomed and "menu" or "welcome")
elseif step == "menu_prompt" or step == "ext_prompt" or
    step == "vm_recording" then
  return pbx.WAIT
elseif prompts[step] then
  pbx.set(id, "step", prompts[step][2])
  return pbx.play(prompts[step][1])
elseif step == "hangup" then
  return pbx.HANGUP
elseif step == "vm" then
  pbx.set(id, "step", "vm_record")
  return pbx.play("voicemail")
elseif step == "vm_record" then
  -- Ends 3 s after the caller stops speaking, at hang-up, or at 2 min.
  pbx.set(id, "step", "vm_recording")
  return '{"action_id":8,"timeout":3,"maxLength":120}'
elseif step == "ext" then
  -- Four keys, or fewer ended by # (the gather's default finishing key).
  pbx.set(id, "step", "ext_listen")
  return '{"action_id":2,"numDigits":4,"timeout":7}'
elseif step == "ext_listen" then
  pbx.set(id, "step", "ext_prompt")
  return pbx.play("extension")
elseif step == "dial" then
  pbx.set(id, "step", "dialing")
  return '{"action_id":3,"to":"' .. (pbx.get(id, "dial_to") or "") .. '"}'
elseif step == "dialing" then
  if not pbx.get(id, "ringback") then
    -- Asked once dial.lua placed the call. The extension's leg bridges
    -- only after this answer (see "bridge"): a ringback started on a
    -- call already bridged would hold back the partner's audio.
    pbx.set(id, "ringback", "1")
    return pbx.play("ringback", math.ceil(pbx.ring_timeout / 6) + 1)
  end
  -- The ringback outlasted the ring time: the extension's leg went
  -- before it could bridge. Command 3 releases the dial, which reports.
  pbx.log(id, "dial " .. tostring(pbx.get(id, "dial_to")) ..
    ": no bridge, released")
  curl_post("http://" .. pbx.api() .. "/pbx/modify",
            '{"call_id":"' .. id .. '"}')
  return pbx.WAIT
elseif step == "busy" or step == "noanswer" or step == "unavailable" then
  pbx.set(id, "step", pbx.get(id, "after_dial") or "bye")
  return pbx.play(step)
elseif step == "bot" then
  -- Two-way: the call hears the bot until one side ends (when the bot
  -- does, stream_status.lua takes the caller back to the menu).
  pbx.set(id, "step", "bot_on")
  return '{"action_id":11,"url":"' .. pbx.bot_url .. '","name":"bot",' ..
    '"direction":1}'
elseif step == "bridge" then
  -- The extension's leg, placed by dial.lua: join the caller once the
  -- caller's ringback answer has been given (answers are carried out in
  -- the order they come), so that the ringback never starts after the
  -- bridge; an extension that answered meanwhile stops it then.
  local partner = pbx.get(id, "partner") or ""
  for _ = 1, 100 do
    if pbx.get(partner, "ringback") then break end
    os.execute("sleep 0.02")
  end
  os.execute("sleep 0.05")
  pbx.set(id, "step", "hangup")
  return '{"action_id":4,"bridge_call_id":"' .. partner .. '"}'
end
-- A call the scripts know nothing of (or no longer): end it.
pbx.log(id, "no step " .. tostring(step) .. ", hanging up")
return pbx.HANGUP
