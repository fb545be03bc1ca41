/*
 * Holds the fixed, index-ordered keys that the poll sweeps walk, closed by an empty entry.
 */
#include "products/settingsKeys.h"

// The index is the order of asking. kFullSweepStart 0 walks all 97 keys; kHealthSweepStart 84
// walks the 13 from "v_supply" to "?last_peak 1", so "?odir" is sent there as the bare command
// "odir"; kPeakSweepStart 95 walks only the two peak commands. Each sweep reaches the empty entry
// 97 last.
const char* const settingsKeys[kSettingsKeyCount] = {
    "settings_time",  // 0: full sweep
    "sitename",
    "network_code",
    "build_number",
    "cpv",
    "cpv_chO",
    "custom_sensitivity_A_0",
    "custom_sensitivity_A_1",
    "custom_sensitivity_A_2",
    "custom_sensitivity_B",
    "custom_units",  // 10
    "sensor_name",
    "sensor_sn",
    "sensor_B_name",
    "sensor_B_sn",
    "board_id",
    "ch4_active",
    "sensor_internal",
    "log_level",
    "location_id",
    "location_id_chO",  // 20
    "sampling_rate",
    "input_mode",
    "storing_chan[0]",
    "storing_chan[1]",
    "storing_chan[2]",
    "storing_chan[3]",
    "storing_vsum",
    "output_nc",
    "unit_B",
    "volt_B",  // 30
    "send_mode",
    "tele_chan[0]",
    "tele_chan[1]",
    "tele_chan[2]",
    "tele_chan[3]",
    "tele_vsum",
    "firmware_version",
    "settings_version",
    "current_gain",
    "gain",  // 40
    "input_mux",
    "input_mode",  // asked a second time
    "gain_A_0",
    "gain_A_1",
    "gain_A_2",
    "gain_B_0",
    "orientation_B_0",
    "stalta_enable",
    "stalta_channel_mask",
    "stalta_filter_enable",  // 50
    "sta",
    "lta",
    "stalta_threshold",
    "trig_filt_lo_freq",
    "trig_filt_hi_freq",
    "level_trigger_enable",
    "level_trigger_level",
    "level_trigger_sensor",
    "level_trigger2_enable",
    "level_trigger2_level",  // 60
    "level_trigger2_sensor",
    "custom_name",
    "custom_input_mode",
    "custom_input_differential",
    "custom_cal_enable",
    "custom_cal_duration",
    "custom_cal_type",
    "custom_cal_frequency",
    "custom_self_test_delay",
    "hpf_enable",  // 70
    "channel_config",
    "connection_mode",
    "socket_port",
    "data_server",
    "connection_apn",
    "alarm_output_1",
    "alarm_output_2",
    "alarm_duration",
    "s_filt",
    "hist_opt",  // 80
    "low_voltage",
    "high_temperature",
    "server_timeout",
    "v_supply",  // 84: health sweep
    "temperature",
    "card_free_pc",
    "card_total",
    "sats",
    "unit",
    "volt",  // 90
    "lat",
    "long",
    "alt",
    "?odir",
    "?last_peak 0",  // 95: peak sweep
    "?last_peak 1",
    "",  // 97: end marker
};

// Same text as entry 97, but identical string literals need not share storage, so compare the text
// rather than the pointer.
const char* const noSettingsKey = "";
